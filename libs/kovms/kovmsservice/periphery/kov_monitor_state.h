#pragma once
// What the service's monitors keep: the lock-down notification showing at
// the agent, the last MFA URL, the pre-logon and grace-period monitor
// threads, and the clock (of the user-switch times too) and wait the
// grace-period monitor runs on (tests give their own). Owned by the service
// in the periphery monitors part (the service names it m_monitors).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>

#include "CString.h"
#include "kov_thread.h"
#include "kovplatform/event.h"

struct KovMonitorState {
    // ---- lock-down notification ----
    std::mutex m_csLockDownNotification;
    CString m_strLockDownNotification;  // under m_csLockDownNotification
    std::atomic<bool> m_bLockDownNotification{false};

    // ---- MFA notices ----
    std::mutex m_csMfa;
    CString m_strMfaUrl;  // the last URL that passed every check; under m_csMfa
    std::atomic<uint64_t> m_nMfaNoticesRaised{0};
    std::mutex m_csMfaThread;  // guards the start of the MFA monitor

    // ---- pre-logon thread and grace-period monitor ----
    std::mutex m_csThreads;  // guards the two handles
    kov_thread_handle m_hPrelogonThread = nullptr;
    kov_thread_handle m_hGracePeriodMonitor = nullptr;
    // The user switch the running grace monitor counts from, taken when it
    // starts: a discovery pass may clear the service's switch time meanwhile.
    int64_t graceSwitchTime = 0;

    // The grace-period monitor's clock (seconds since 1970) and its wait
    // on events (kovplatform::wait_any's contract).
    std::function<int64_t()> now = [] { return static_cast<int64_t>(time(nullptr)); };
    std::function<int(kovplatform::Event* const*, size_t, int)> wait = kovplatform::wait_any;
};
