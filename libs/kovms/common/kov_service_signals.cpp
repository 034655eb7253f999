/*
 * Sets the service's quit event and waits on event lists, turning a missing event or a thrown
 * platform error into a delayed -2. WaitForQuit goes through WaitAny, so it shares that failure
 * handling.
 */
#include "kov_service_signals.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "kov_log.h"
#include "kovplatform/platform_error.h"

namespace {

constexpr int kMaxBackoffMs = 1000;

// Kept per thread, so one worker's failing waits do not lengthen another's pause; a wait_any that
// returns without throwing resets it.
thread_local int t_waitFailures = 0;

}  // namespace

void KovServiceSignals::Quit() const {
    if (m_hThreadsQuitEvent)
        m_hThreadsQuitEvent->set();
}

int KovServiceSignals::WaitAny(kovplatform::Event* const* events, size_t count, int timeoutMs) const {
    bool complete = count > 0;
    for (size_t i = 0; i < count; ++i)
        complete = complete && events[i] != nullptr;
    if (complete) {
        try {
            int result = kovplatform::wait_any(events, count, timeoutMs);
            t_waitFailures = 0;
            return result;
        } catch (const kovplatform::PlatformError& error) {
            KOV_ERROR("Wait failed, error 0x%X: %s\n", error.code(), error.what());
        }
    } else {
        KOV_ERROR("Wait on a missing event\n");
    }
    // A wait that keeps failing must not spin: back off up to a second, and
    // leave early when the quit event comes.
    int backoff = std::min(kMaxBackoffMs, 50 << std::min(t_waitFailures, 5));
    ++t_waitFailures;
    if (m_hThreadsQuitEvent)
        m_hThreadsQuitEvent->wait(backoff);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff));
    return -2;
}

void KovServiceSignals::WaitForQuit(int ms) const {
    if (!m_hThreadsQuitEvent)
        return;
    kovplatform::Event* events[] = {m_hThreadsQuitEvent};
    WaitAny(events, 1, ms);
}
