/*
 * Implements waitable events as a flag paired with an eventfd, so that one poll() can watch events
 * and sockets together. The flag, guarded by a lock, decides whether an event is signalled; the
 * descriptor only wakes sleepers. The waits on one or several events end in a shared loop that
 * tries to acquire, sleeps in poll() and tries again, because another thread may take an
 * auto-reset event between wake-up and acquisition.
 */
#include "kovplatform/event.h"

#include "kovplatform/clock.h"
#include "kovplatform/platform_error.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace kovplatform {

Event::Event(EventReset reset, bool initially_set) : mode_(reset) {
    // Non-blocking, so a read of an empty counter fails at once instead of hanging with the lock
    // held.
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0)
        throw_errno("eventfd");
    if (initially_set)
        set();
}

Event::~Event() {
    close(fd_);
}

void Event::drain_fd_locked() {
    uint64_t value = 0;
    // Non-semaphore eventfd: one read empties the counter.
    while (read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

void Event::set() {
    std::lock_guard guard(lock_);
    // A repeated set writes nothing: the counter stays at 0 or 1, and the descriptor is readable
    // just while the flag is true.
    if (signalled_)
        return;
    signalled_ = true;
    uint64_t one = 1;
    while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Event::reset() {
    std::lock_guard guard(lock_);
    if (!signalled_)
        return;
    signalled_ = false;
    drain_fd_locked();
}

bool Event::is_set() const {
    std::lock_guard guard(lock_);
    return signalled_;
}

bool Event::try_acquire() {
    std::lock_guard guard(lock_);
    if (!signalled_)
        return false;
    // Test and clear share one lock hold, so a single set releases one acquirer in Auto mode;
    // otherwise the event stays set until reset().
    if (mode_ == EventReset::Auto) {
        signalled_ = false;
        drain_fd_locked();
    }
    return true;
}

bool Event::wait(int timeout_ms) {
    Event* self = this;
    return wait_any(&self, 1, timeout_ms) == 0;
}

namespace {

void check_events(Event* const* events, size_t count) {
    if (count > kMaxWaitEvents)
        throw PlatformError(kErrorInvalidArg, "too many events to wait on");
    for (size_t i = 0; i < count; ++i)
        if (!events[i])
            throw PlatformError(kErrorInvalidArg, "null event in wait");
}

int first_signalled(Event* const* events, size_t count) {
    // The lowest signalled index wins, and later events are left unconsumed. The caller reads
    // results of 0 or more as an index, so kWaitTimeout must stay negative.
    for (size_t i = 0; i < count; ++i)
        if (events[i]->try_acquire())
            return static_cast<int>(i);
    return kWaitTimeout;
}

// poll() that retries on EINTR; the deadline bounds the total time.
int poll_until(std::vector<pollfd>& fds, const Deadline& deadline) {
    for (;;) {
        int ready = poll(fds.data(), fds.size(), deadline.remaining_ms());
        if (ready >= 0)
            return ready;
        if (errno != EINTR)
            throw_errno("poll");
    }
}

}  // namespace

int wait_events_and_sockets(Event* const* events, size_t event_count, pollfd* sockets,
                            size_t socket_count, int timeout_ms) {
    check_events(events, event_count);
    if (event_count == 0 && socket_count == 0)
        throw PlatformError(kErrorInvalidArg, "nothing to wait on");
    std::vector<pollfd> fds(event_count + socket_count);
    for (size_t i = 0; i < event_count; ++i)
        fds[i] = pollfd{events[i]->fd(), POLLIN, 0};
    for (size_t i = 0; i < socket_count; ++i) {
        // Sockets follow the events: with 2 events, socket 0 sits in slot 2.
        fds[event_count + i] = pollfd{sockets[i].fd, sockets[i].events, 0};
        sockets[i].revents = 0;
    }
    Deadline deadline(timeout_ms);
    for (;;) {
        int index = first_signalled(events, event_count);
        if (index >= 0)
            return index;
        bool socket_ready = false;
        for (size_t i = 0; i < socket_count; ++i) {
            sockets[i].revents = fds[event_count + i].revents;
            socket_ready |= sockets[i].revents != 0;
        }
        if (socket_ready)
            return kWaitSocketReady;
        // Tested after events and sockets, so readiness found by the last poll beats the time-out.
        if (deadline.passed())
            return kWaitTimeout;
        for (auto& fd : fds)
            fd.revents = 0;
        poll_until(fds, deadline);
    }
}

int wait_any(Event* const* events, size_t count, int timeout_ms) {
    if (count == 0)
        throw PlatformError(kErrorInvalidArg, "no event to wait on");
    return wait_events_and_sockets(events, count, nullptr, 0, timeout_ms);
}

bool wait_all(Event* const* events, size_t count, int timeout_ms) {
    check_events(events, count);
    // One deadline covers the whole sequence: 30 ms spent on the first event leaves less for the
    // second.
    Deadline deadline(timeout_ms);
    for (size_t i = 0; i < count; ++i)
        if (!events[i]->wait(deadline.remaining_ms()))
            return false;
    return true;
}

// A count of zero starts out done, since no arrival would ever set it.
CountdownEvent::CountdownEvent(size_t count) : remaining_(count), done_(EventReset::Manual, count == 0) {}

void CountdownEvent::arrive() {
    std::lock_guard guard(lock_);
    // Surplus arrivals are ignored; decrementing the unsigned zero would wrap around.
    if (remaining_ == 0)
        return;
    if (--remaining_ == 0)
        done_.set();
}

}  // namespace kovplatform
