#pragma once
// What the periphery's parts need of the service: its life (running,
// worker count, quit events), the state the lock-down notification is
// decided on, the captive-portal detection's events and what it changes,
// the tunnel and the user switch for the grace-period monitor, the settings
// and the trusted hosts for the MFA listener, the pre-logon portal login,
// the diagnostic run's events, service steps and measurements, what the
// troubleshooting record and the DEM settings read, and what an upload of
// the logs and the measurements' requests need. The service implements it;
// the periphery knows nothing else of it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CString.h"
#include "kov_agent_notifier.h"
#include "kov_event_log.h"
#include "kov_mem.h"
#include "kov_portal.h"
#include "kov_proxy_params.h"
#include "gateway/kov_discovery_trigger.h"
#include "kov_service_signals.h"
#include "kovplatform/event.h"

class CKovGatewayList;
struct KovLoginInputs;

class IKovPeripheryHost {
public:
    // ---- the service's life ----
    // The service's events, workers and locks.
    virtual KovServiceSignals& Signals() = 0;
    // The network discovery's trigger and readiness.
    virtual KovDiscoveryTrigger& DiscoveryTrigger() = 0;
    // What the monitors tell the agent and read of its status; the event log.
    virtual IKovAgentNotifier& AgentNotifier() = 0;
    virtual KovEventLog& EventLog() = 0;
    virtual CString ConfigText(const char* name, const char* fallback) = 0;
    virtual int ConfigInteger(const char* name, int fallback) = 0;
    virtual bool ConfigFlag(const char* name, bool fallback) = 0;
    // The portal: its configuration, status and region code.
    virtual KovPortal& Portal() = 0;

    // ---- the lock-down notification ----

    // ---- the grace-period monitor ----
    virtual void DisconnectTunnel(const char* reason) = 0;

    // ---- the pre-logon thread ----
    // The thread's run (the service may replace it): its exit code.
    virtual int RunPrelogon() = 0;
    // One portal login with the request: 0 when the portal answered.
    virtual int LoginToPortal(const KovLoginInputs& inputs) = 0;
    // The user took over from the "pre-logon" user, or handed back to it.
    virtual bool UserJustLoggedOnOrOffInPrelogon() = 0;
    // Whether and how often (hours) the portal configuration is refreshed.
    struct RefreshSchedule {
        bool refresh = false;
        int hours = 0;
    };
    virtual RefreshSchedule ConfigRefreshSchedule() = 0;
    virtual void RefreshPortalConfig() = 0;

    // ---- the diagnostic run ----
    virtual void StartPacketCapture() = 0;
    virtual void StopPacketCapture() = 0;

    // Tells the agent of the run's progress.
    virtual void NotifyDiagnosticProgress() = 0;
    // Asks for a discovery pass for the run (the done event reset first).
    virtual void StartDiagnosticDiscovery() = 0;
    // The portal configuration's diagnostic servers.
    virtual std::vector<CString> DiagnosticServers() = 0;
    // The platform's further diagnostics for the report (the service may
    // replace them).
    virtual void AddFurtherDiagnostics() = 0;

    // ---- the diagnostic run's measurements ----
    // When the last logout was (seconds; 0: never).
    virtual int64_t LastLogoutTime() = 0;

    // ---- the troubleshooting record ----
    virtual const char* PortalStatusText(int status) = 0;
    virtual int RetryTimeoutSeconds() = 0;
    virtual bool TunnelRenameInProgress() = 0;

    // ---- the DEM settings ----

    // ---- uploads of the logs and the measurements' requests ----
    struct HttpSettings {
        int connectTimeout = 0;
        int receiveTimeout = 0;
        bool callerFlag = false;
    };
    virtual HttpSettings HttpClientSettings() = 0;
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
