#pragma once
// What the periphery's monitors and the diagnostic run need of the service:
// its life (running, worker count, quit events), the tunnel and the user
// switch for the grace-period monitor, the settings and the trusted hosts
// for the MFA listener, the pre-logon portal login, and the diagnostic
// run's events and steps, and what an upload of the logs needs. The
// service implements it; the periphery knows
// nothing else of it.
#include <cstdint>
#include <memory>

#include "CString.h"
#include "kov_mem.h"
#include "kov_proxy_params.h"
#include "kovplatform/event.h"

class CKovPortalCfg;
class CObjDB;

class IKovPeripheryHost {
public:
    // ---- the service's life ----
    virtual bool ServiceRunning() = 0;
    // A worker thread counts itself in the service's running threads.
    virtual void EnterWorker() = 0;
    virtual void LeaveWorker() = 0;
    // Set when the service's workers are to quit (null before Init).
    virtual kovplatform::Event* ThreadsQuitEvent() = 0;
    // Sends a reply of the kind to the agent: 0 when it went out.
    virtual int SendToAgent(int kind) = 0;
    virtual CString ConfigText(const char* name, const char* fallback) = 0;
    virtual int ConfigInteger(const char* name, int fallback) = 0;

    // ---- the grace-period monitor ----
    virtual kovplatform::Event* GraceQuitEvent() = 0;
    virtual int GracePeriodSeconds() = 0;
    virtual int64_t LastUserSwitchTime() = 0;
    virtual void ClearLastUserSwitchTime() = 0;
    virtual bool TunnelConnected() = 0;
    virtual void DisconnectTunnel(const char* reason) = 0;
    virtual bool OnDemand() = 0;
    virtual int PortalStatus() = 0;
    // The network discovery's events: one more pass, and "ready" cleared.
    virtual void RequestNetworkDiscovery() = 0;
    virtual void ResetNetworkDiscoveryReady() = 0;

    // ---- the MFA listener ----
    virtual kovplatform::Event* MfaQuitEvent() = 0;
    virtual bool HeadlessMode() = 0;
    virtual std::shared_ptr<CKovPortalCfg> PortalConfig() = 0;

    // ---- the pre-logon thread ----
    virtual bool DaemonProcess() = 0;
    virtual bool InPrelogon() = 0;
    virtual void ClearChosenCertName() = 0;
    // The thread's run (the service may replace it): its exit code.
    virtual int RunPrelogon() = 0;
    virtual bool PrelogonThenOnDemand() = 0;
    virtual bool UserJustLoggedInOrOffInPrelogon() = 0;
    virtual kov_mem_stats* MemStats() = 0;
    virtual void StopUsingSso() = 0;
    virtual void SetPrelogonInProcess(bool inProcess) = 0;
    // One portal login with the request: 0 when the portal answered.
    virtual int LoginToPortal(CObjDB* request) = 0;
    virtual int PrelogonRetryIntervalMs() = 0;
    // Whether and how often (hours) the portal configuration is refreshed.
    struct RefreshSchedule {
        bool refresh = false;
        int hours = 0;
    };
    virtual RefreshSchedule ConfigRefreshSchedule() = 0;
    virtual void RefreshPortalConfig() = 0;
    virtual kovplatform::Event* PrelogonQuitEvent() = 0;
    virtual kovplatform::Event* PrelogonFinishEvent() = 0;

    // ---- the diagnostic run ----
    virtual kovplatform::Event* StopDiagnosticEvent() = 0;
    virtual kovplatform::Event* DiagnosticQuitEvent() = 0;
    virtual kovplatform::Event* DebugLogEvent() = 0;
    virtual bool DiagnosticRunning() = 0;
    virtual void SetDiagnosticRunning(bool running) = 0;
    virtual void SetDiagnosticStatus(int status) = 0;
    virtual void CheckLmxRegistrar(CObjDB* request) = 0;
    virtual void StartPacketCapture() = 0;
    virtual void StopPacketCapture() = 0;
    // The run itself, on the diagnostic thread.
    virtual void RunDiagnostic() = 0;

    // ---- uploads of the logs ----
    virtual bool FileExists(const char* path) = 0;
    // One line for the event log.
    virtual void LogEvent(const char* line) = 0;
    struct HttpSettings {
        int connectTimeout = 0;
        int receiveTimeout = 0;
        bool callerFlag = false;
    };
    virtual HttpSettings UploadHttpSettings() = 0;
    // The proxy record; the caller wipes its password.
    virtual ProxyParams UploadProxy() = 0;
    // The enciphered passphrase of the upload's client certificate (the
    // SCEP certificate's when that is in use); length 0 when there is none.
    struct Cipher {
        const unsigned char* bytes = nullptr;
        uint32_t length = 0;
    };
    virtual Cipher UploadCertPassphrase() = 0;

protected:
    ~IKovPeripheryHost() = default;
};
