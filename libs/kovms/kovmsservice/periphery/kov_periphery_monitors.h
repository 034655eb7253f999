#pragma once
// The periphery's monitor threads: the lock-down notification timer, the
// captive-portal detection and the connection monitor (started with the
// service's workers, before the network discovery), the MFA listener (on
// demand), and the pre-logon thread and RDP grace-period monitor with their
// state (KovMonitorState). This part runs their bodies, reaching the
// service through its host, holds their handles and stops them in the
// reverse order of their start.
#include <cstddef>
#include <cstdint>

#include "kov_service_mode.h"
#include "kov_thread.h"
#include "periphery/kov_monitor_state.h"
#include "periphery/kov_periphery_host.h"
#include "kovplatform/event.h"

class KovCredentialStore;
class KovCertificateState;
class KovUserSwitchState;
struct kov_obj;

class KovPeripheryMonitors {
public:
    // credentials: the store whose single sign-on the pre-logon thread ends.
    // The threads started need host and mode (tests without them start none),
    // the grace monitor the user switch too.
    explicit KovPeripheryMonitors(IKovPeripheryHost* host = nullptr, KovCredentialStore* credentials = nullptr,
                                  KovServiceMode* mode = nullptr, KovCertificateState* certificates = nullptr,
                                  KovUserSwitchState* userSwitch = nullptr)
        : host_(host), credentials_(credentials), mode_(mode), certificates_(certificates), userSwitch_(userSwitch) {}
    ~KovPeripheryMonitors();
    KovPeripheryMonitors(const KovPeripheryMonitors&) = delete;
    KovPeripheryMonitors& operator=(const KovPeripheryMonitors&) = delete;

    // Starts the connection monitor (monitor(parameter)) unless one is
    // there; false when it cannot start.
    bool StartConnectionMonitor(kov_thread_routine monitor, void* parameter);
    // The connection monitor's body; its parameter is this part.
    static unsigned long ConnectionMonitorThread(void* monitors);

    // ---- the RDP grace-period monitor ----
    // Starts it unless one runs, counting from the last user switch.
    void StartGraceMonitor();
    // The thread's body; its parameter is this part.
    static unsigned long GraceMonitorThread(void* monitors);
    void RunGraceMonitor();

    // ---- the pre-logon thread ----
    // Starts it for the system's daemon in pre-logon unless one runs; 0, or
    // -1 when it cannot start.
    int StartPrelogon();
    static unsigned long PrelogonThread(void* monitors);
    // The thread's work: the pre-logon portal login and the refresh loop.
    int RunPrelogon();

    // ---- the MFA listener ----
    // Starts it unless one runs; 0, or -1 when it cannot start.
    int StartMfaListener();
    static unsigned long MfaListenerThread(void* monitors);
    int RunMfaListener();
    // One datagram from the socket: 0, -1 on a read failure, -2 closed.
    int ProcessMfaPacket(int socket);
    // 0 when handled or ignored, -1 on a format or safety failure.
    int HandleMfaNotice(const uint8_t* datagram, size_t length);
    bool IsHostTrusted(const char* host);
    // The last MFA notice for the agent's reply.
    void AddMfaNotice(kov_obj* root);

    // The workers that leave on the service's thread quit event: the MFA
    // listener, the connection monitor, the captive-portal detection and the
    // notification timer, stopped in that order (the reverse of their
    // start). A stop whose quit event is set waits for them up to the
    // deadline (kovplatform::monotonic_ms), true when all ended; then
    // WaitOutWorkers logs each one still running (when logLate) and joins
    // it without a bound; CloseWorkers closes the handles (logging that when
    // logClose).
    bool AnyWorkerRunning() const;
    bool JoinWorkersUntil(uint64_t deadlineMs) const;
    void WaitOutWorkers(bool logLate) const;
    void CloseWorkers(bool logClose);
    // Joins and closes every worker, logging one that lingers past boundMs.
    void JoinWorkers(int boundMs);

    // Ends the RDP grace-period monitor and the pre-logon thread (setting
    // the quit event of each one that runs) and joins them.
    void StopMonitors(kovplatform::Event* graceQuit, kovplatform::Event* prelogonQuit);

    // The monitors' state, with the pre-logon and grace-period handles; the
    // service names it m_monitors.
    KovMonitorState state;
    // The workers' handles (null when there is none); the service names
    // them m_hNetworkMonitor, m_hNotificationTimer, m_hCaptivePortal and
    // m_hMFAMonitor.
    kov_thread_handle connectionMonitor = nullptr;
    kov_thread_handle notificationTimer = nullptr;
    kov_thread_handle captivePortal = nullptr;
    kov_thread_handle mfaListener = nullptr;

private:
    int MfaListeningPort();
    void DropMfaBurst(int socket);

    IKovPeripheryHost* host_;
    KovCredentialStore* credentials_;
    KovServiceMode* mode_;
    KovCertificateState* certificates_;  // with the host
    KovUserSwitchState* userSwitch_;
    struct Worker {
        kov_thread_handle* handle;
        const char* name;
        const char* lateText;  // null: no line of its own
        const char* closeText;
    };
    static constexpr int kWorkers = 4;
    // In stop order.
    Worker workers_[kWorkers] = {
        {&mfaListener, "multi-factor auth monitor", "Multi-factor auth monitor thread is still valid.\n",
         "close handle of multi-factor auth monitor thread\n"},
        {&connectionMonitor, "network connection monitor", "network connection monitor thread is still valid.\n",
         "close handle of network connection monitor thread\n"},
        {&captivePortal, "captive portal detection", nullptr, "close handle of captive portal detection thread\n"},
        {&notificationTimer, "notification timer", "notification timer thread is still valid.\n",
         "close handle of notification timer thread\n"},
    };
};
