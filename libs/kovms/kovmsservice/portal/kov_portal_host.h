#pragma once
// What the portal's parts need of the service: the locks a run works
// under, the objects it hands the new configuration to, the service's plain
// state a run reads and writes, the service's operations a
// run calls, and what the private-header reading and the SCEP enrolment
// change. The service makes one for each run or call into a part and keeps
// it valid for the part's life.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "CString.h"

class CKovClientCert;
class CKovPortalCfg;
class CKovGateway;
class CKovGatewayList;
class KovScepFiles;
class CObjDB;
struct KovPortalConfigReading;
struct KovPortalPolicyReading;
struct KovProxySettings;
struct KovProxyTexts;
struct ProxyParams;
class KovHipState;
class IKovHipReportSchedule;
struct KovScepState;
struct ProxyParams;

class IKovPortalHost {
public:
    // Host information's state, which a run reads and writes.
    virtual KovHipState& HipState() = 0;
    // The host-information report's schedule (host information owns it).
    virtual IKovHipReportSchedule& HipReportSchedule() = 0;


    // The portal cache: the user of its files (URL-encoded).
    virtual CString PortalUserName() const = 0;

    // What a private header changes (portal/kov_private_header_check.h):
    // the user's credential flags.
    // The user's credential has an invalid format: no authentication with it.
    virtual void MarkUserCredentialInvalid() = 0;

    // What the SCEP enrolment reaches (portal/kov_scep_enrolment.h).
    // The SCEP certificate, the enrolment's state and the certificate's
    // files.
    virtual KovScepFiles& ScepFiles() = 0;

    // ---- what a portal run calls of the service's operations ----
    // The troubleshooting record: how the portal login authenticated.
    virtual void GetAuthMethodSrc() = 0;

    // What the pre-login answer sets: the DEM settings.
    virtual void UpdateDemFromPortalPrelogin(CObjDB* reply) = 0;
    // Encodes text into buffer (size bytes); false when it does not fit.
    virtual bool UrlEncode(const char* text, char* buffer, size_t size) = 0;
    // A configuration the run parsed and read, taken in by the service
    // (false when it holds none).
    virtual bool ApplyPortalConfig(const std::shared_ptr<CKovPortalCfg>& cfg, const char* text,
                                   const KovPortalConfigReading& reading) = 0;
    // The connect method as the event log names it.
    virtual const char* GetConnectMethod() const = 0;

    // The portal probed for the issuers of its chain.
    virtual void ProbePortalForIssuers(const char* host, uint16_t port) = 0;

    // What a retrieved configuration sets up: the client certificates it
    // carries (lmx: the log service's; the platform imports the user's), the
    // client policy the run read from it.
    virtual bool ExportClientCert(bool lmx) = 0;
    virtual void ApplyPortalPolicy(CKovPortalCfg& cfg, const KovPortalPolicyReading& policy) = 0;

    // After a user switch: the RDP grace period runs (a check: nothing
    // changes), the tunnel's rename and the state after it.
    virtual bool InRdpGracePeriod() = 0;
    virtual void QuitPreserveTunnelMonitoring() = 0;
    virtual void PostTunnelRenameHandling(int socket, bool grace, bool preserve) = 0;
    virtual void UpdateStateAfterDiscovery() = 0;
    // Whether a new configuration needs a new discovery.
    virtual bool NeedToDoDiscoveryWithNewConfig() = 0;

    // A reconnect to the gateways only: the chosen gateway (on demand) or a
    // new discovery.
    virtual void ProcessManualSetGateway(const char* gateway, bool takeLock, bool resetSaml) = 0;
    virtual int NetworkRediscoverGateways() = 0;
    // The service's worker threads, stopped and started for a new connect;
    // the grace-period monitor after a user switch.
    virtual int StopThreads() = 0;
    virtual int StartThreads() = 0;
    virtual void StartGracePeriodMonitorThread() = 0;
    // A newer client the portal offers for a transparent upgrade is
    // installed (in pre-logon, where no user is asked).
    virtual void CheckTransparentUpgrade() = 0;
    // The agent listener runs.
    virtual bool HasListener() const = 0;
    // The request's proxy settings (active, and pending for a portal that
    // turns the proxy on).
    virtual void SetProxySettings(const KovProxyTexts& active, const KovProxySettings& pending) = 0;

protected:
    ~IKovPortalHost() = default;
};
