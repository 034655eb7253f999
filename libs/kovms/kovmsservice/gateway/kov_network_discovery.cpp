// Starting and stopping the network discovery's thread.
#include "gateway/kov_network_discovery.h"

#include "kov_log.h"
#include "kovplatform/thread.h"

// Covers an owner that goes away without having called Close.
KovNetworkDiscovery::~KovNetworkDiscovery() {
    kov_thread_join_and_close(&m_thread, "network discover", KOV_THREAD_JOIN_TIMEOUT_MS);
}

// A handle that is still set counts as started, even when its thread has ended, so a further pass
// thread needs Close before Start.
bool KovNetworkDiscovery::Start(kov_thread_routine pass, void* parameter) {
    if (m_thread)
        return true;
    if (kov_thread_create(&m_thread, pass, parameter) == 0)
        return true;
    kov_log_printf(1, KOV_LEVEL_ERROR, __FILE__, __LINE__, "CKovMSService::StartThreads", "%s",
                   "Failed to start network discover thread\n");
    return false;
}

// The handle alone is not enough here: it stays set after the thread's end until it is closed,
// hence the second test.
bool KovNetworkDiscovery::IsRunning() const {
    return m_thread && !m_thread->finished();
}

bool KovNetworkDiscovery::JoinUntil(uint64_t deadlineMs) const {
    return kov_thread_join_until(m_thread, deadlineMs);
}

// A null text stands for "log nothing".
void KovNetworkDiscovery::WaitOut(bool logLate) const {
    kov_thread_wait_out(m_thread, logLate ? "network discover thread is still valid.\n" : nullptr);
}

void KovNetworkDiscovery::Close(bool logClose) {
    kov_thread_close_logged(&m_thread, logClose ? "close handle of network discover thread\n" : nullptr);
}
