#pragma once
// Events: manual-reset (stays signalled until reset) and auto-reset (one
// successful wait consumes the signal). Every event carries an eventfd that is
// readable while the event is signalled, so it can be polled together with
// sockets. The signalled state itself lives under the event's own lock; the
// descriptor only mirrors it for poll().
#include <cstddef>
#include <mutex>
#include <poll.h>

namespace kovplatform {

inline constexpr int kInfinite = -1;          // time-out meaning "wait for ever"
inline constexpr int kWaitTimeout = -1;       // wait result: nothing signalled in time
inline constexpr int kWaitSocketReady = -2;   // wait result: a socket has revents
inline constexpr size_t kMaxWaitEvents = 64;  // most events one wait can take

enum class EventReset { Manual, Auto };

class Event {
public:
    // Throws PlatformError when the descriptor cannot be created.
    explicit Event(EventReset reset, bool initially_set = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();
    bool is_set() const;

    // Waits until the event is signalled (consuming an auto-reset signal) or
    // the time-out passes. true when signalled.
    bool wait(int timeout_ms = kInfinite);

    // Readable while the event is signalled; never read it directly.
    int fd() const { return fd_; }
    EventReset reset_mode() const { return mode_; }

    // Takes the signal when the event is set (auto-reset: consumes it).
    bool try_acquire();

private:
    void drain_fd_locked();

    const EventReset mode_;
    int fd_;
    mutable std::mutex lock_;
    bool signalled_ = false;
};

// An event that is set once each of count parties has said it is done
// (arrive): a waiter that needs them all waits on this one event, so a
// party that ends between the waiter's look and its wait is never missed,
// whatever the order of their ends.
class CountdownEvent {
public:
    // Throws PlatformError when the descriptor cannot be created.
    explicit CountdownEvent(size_t count);
    CountdownEvent(const CountdownEvent&) = delete;
    CountdownEvent& operator=(const CountdownEvent&) = delete;

    // One party is done; the last one sets the event (an arrival past the
    // count changes nothing).
    void arrive();
    bool is_set() const { return done_.is_set(); }
    // Readable once every party has arrived; never read it directly.
    int fd() const { return done_.fd(); }
    bool wait(int timeout_ms = kInfinite) { return done_.wait(timeout_ms); }

private:
    std::mutex lock_;
    size_t remaining_;
    Event done_;
};

// Waits until one of count events (1 to 64) is signalled. When several are,
// the lowest index wins and only that auto-reset event is consumed. Returns
// the index or kWaitTimeout. Throws PlatformError for a bad count.
int wait_any(Event* const* events, size_t count, int timeout_ms);

// Waits until every one of count events is signalled (auto-reset events are
// consumed one at a time as they come). true when all were, false on time-out.
bool wait_all(Event* const* events, size_t count, int timeout_ms);

// Waits on events and sockets together. The sockets' revents are filled in.
// Events take precedence: an event index (lowest wins, as wait_any), else
// kWaitSocketReady when any socket has revents, else kWaitTimeout.
// event_count may be 0; the total may not exceed 64 + socket_count.
int wait_events_and_sockets(Event* const* events, size_t event_count, pollfd* sockets,
                            size_t socket_count, int timeout_ms);

}  // namespace kovplatform
