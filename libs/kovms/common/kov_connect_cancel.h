#pragma once
// Cancellation of the connect in progress. A Disconnect asks for it before it
// waits for the agent's start to end; every stage of a connect that can wait
// long (a name resolution, a TCP connect, a TLS or HTTPS exchange, the
// measuring threads of gateway discovery, a wait on events) gives up
// promptly, and the stop that follows takes down what the stages built. The
// request stays in force until that stop has finished and clears it.
#include <array>
#include <cstddef>
#include <functional>
#include <netdb.h>

#include "kovplatform/event.h"

// True while a cancellation is asked for (never on an exempt thread).
bool kov_connect_cancelled();
// Asks for cancellation: sets the event and runs every registered hook on
// the calling thread. Several calls are one.
void kov_connect_cancel();
// Ends the cancellation (after the stop that followed it).
void kov_connect_cancel_clear();
// Set while a cancellation is asked for (manual reset).
kovplatform::Event& kov_connect_cancel_event();
// The descriptor a poll adds to wake when a cancellation is asked for
// (readable while it is); -1, which poll ignores, on an exempt thread.
int kov_connect_cancel_fd();

// While alive, the thread's work is not cancelled: the stop's logout of a
// gateway still goes out after a cancelled connect. Its waits are bounded
// by kov_connect_cancel_bound_ms instead. Nests.
class KovConnectCancelExemption {
public:
    KovConnectCancelExemption();
    ~KovConnectCancelExemption();
    KovConnectCancelExemption(const KovConnectCancelExemption&) = delete;
    KovConnectCancelExemption& operator=(const KovConnectCancelExemption&) = delete;
};
// While alive, the calling thread's TCP connects and TLS waits also end when
// the event is set (a sender's own quit event, such as the HIP report quit
// event). The event must be manual-reset and outlive the object. Nests: the
// waits heed every event of the enclosing objects too, up to
// kKovThreadQuitEventsMax of them (one more is left out, and logged).
inline constexpr size_t kKovThreadQuitEventsMax = 4;
class KovThreadQuitEvent {
public:
    explicit KovThreadQuitEvent(kovplatform::Event* event);
    ~KovThreadQuitEvent();
    KovThreadQuitEvent(const KovThreadQuitEvent&) = delete;
    KovThreadQuitEvent& operator=(const KovThreadQuitEvent&) = delete;

private:
    bool added_ = false;
};
// What ends a wait of the calling thread early: the connect cancellation
// (kov_connect_cancel_fd) and the thread's quit events. Entries without a
// descriptor are -1, which poll ignores.
using KovWakeFds = std::array<int, 1 + kKovThreadQuitEventsMax>;
KovWakeFds kov_wake_fds();

// The longest one wait of an exempt thread may last while a cancellation is
// asked for.
inline constexpr int kKovConnectCancelExemptWaitMs = 3000;
// timeout_ms, or at most kKovConnectCancelExemptWaitMs on an exempt thread
// while a cancellation is asked for (a negative time-out counts as endless).
int kov_connect_cancel_bound_ms(int timeout_ms);

// While alive, cancellation runs `cancel` (on the cancelling thread); when a
// cancellation is already asked for, it runs at once in the constructor. A
// hook made on an exempt thread does nothing.
// The destructor waits for a hook call in progress, so `cancel` may use what
// the owner holds.
class KovConnectCancelHook {
public:
    explicit KovConnectCancelHook(std::function<void()> cancel);
    ~KovConnectCancelHook();
    KovConnectCancelHook(const KovConnectCancelHook&) = delete;
    KovConnectCancelHook& operator=(const KovConnectCancelHook&) = delete;

private:
    friend void kov_connect_cancel();
    std::function<void()> cancel_;
    bool registered_ = false;
};

// getaddrinfo that a cancellation abandons: the resolution runs on a thread
// of its own, which frees its answer itself when nobody waits for it any
// more. Same arguments and results as getaddrinfo; EAI_CANCELED when
// cancelled (before or during the resolution).
int kov_getaddrinfo_abortable(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
