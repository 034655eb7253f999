#pragma once
// The network discovery's thread: the service builds one, starts the thread
// (it runs KovDiscoveryPass's passes) and stops it in the reverse order of
// the start, after the gateway logout. Where the discovery stands is
// KovDiscoveryState, as the rest of the service reads it.
#include <cstdint>

#include "kov_thread.h"

class KovNetworkDiscovery {
public:
    KovNetworkDiscovery() = default;
    ~KovNetworkDiscovery();
    KovNetworkDiscovery(const KovNetworkDiscovery&) = delete;
    KovNetworkDiscovery& operator=(const KovNetworkDiscovery&) = delete;

    // Starts the discovery thread (pass(parameter)) unless one is there;
    // false when it cannot start.
    bool Start(kov_thread_routine pass, void* parameter);
    // The thread is there and has not ended.
    bool IsRunning() const;
    // A stop whose quit event is set, in three steps: JoinUntil waits for
    // the thread up to the deadline (kovplatform::monotonic_ms), true when
    // it ended; WaitOut logs a thread still running (when logLate) and joins
    // it without a bound; Close closes the handle (logging that when
    // logClose).
    bool JoinUntil(uint64_t deadlineMs) const;
    void WaitOut(bool logLate) const;
    void Close(bool logClose);
    // The thread's handle (null when there is none); the service names it
    // m_hNetworkDiscover.
    kov_thread_handle& Thread() { return m_thread; }

private:
    kov_thread_handle m_thread = nullptr;
};
