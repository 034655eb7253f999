#pragma once
// What the portal's parts need of the service: the portal state, the locks
// a run works under, the objects it hands the new configuration to, the
// service's plain state a run reads and writes, the service's operations a
// run calls, and what the private-header reading and the SCEP enrolment
// change. The service makes one for each run or call into a part and keeps
// it valid for the part's life.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "CString.h"

class CAgentRegConf;
class CKovClientCert;
class CKovGateway;
class CKovGatewayList;
class CKovHipCollect;
class CKovPortalCfg;
class CKovRequestLock;
class CObjDB;
class CTranslate;
struct KovProxySettings;
struct KovProxyTexts;
struct ProxyParams;
struct KovAgentReplyState;
struct KovChallengeState;
struct KovConnectionState;
struct KovCredentialSlots;
struct KovDiscoveryFlags;
struct KovHipState;
struct KovPortalState;
struct KovServiceEvents;
struct KovServiceIdentity;
struct KovServiceSettings;
struct KovServiceStatus;
struct KovPrivateHeaderState;
struct KovScepState;
struct KovUserSwitchState;
struct ProxyParams;

class IKovPortalHost {
public:
    // The portal state a run works on.
    virtual KovPortalState& PortalState() = 0;

    // The service's plain state a run reads and writes: who the user is, the
    // saved credentials, the status, the agent's reply, the connection's
    // choices, the settings, a challenge in progress, the events a run
    // signals or waits on, the discovery's and host information's flags.
    virtual KovServiceIdentity& Identity() = 0;
    virtual KovCredentialSlots& CredentialSlots() = 0;
    virtual KovServiceStatus& Status() = 0;
    virtual KovAgentReplyState& AgentReply() = 0;
    virtual KovConnectionState& Connection() = 0;
    virtual KovServiceSettings& Settings() = 0;
    virtual KovChallengeState& Challenge() = 0;
    virtual KovServiceEvents& Events() = 0;
    virtual KovDiscoveryFlags& DiscoveryFlags() = 0;
    virtual KovHipState& HipState() = 0;

    // The request lock: a connect and a retrieval run under it.
    virtual CKovRequestLock& RequestLock() = 0;
    // Guards the portal's address texts and the proxy record (taken alone).
    virtual std::mutex& AddressLock() = 0;

    // Each may be null while the service is not (or no longer) set up.
    virtual CKovGatewayList* GatewayList() = 0;
    virtual CKovHipCollect* HipCollector() = 0;
    virtual CAgentRegConf* AgentSettings() = 0;

    // The last user switch (the run reads and sets its switch-off notice).
    virtual KovUserSwitchState& UserSwitch() = 0;
    virtual bool EnforcerEnabled() const = 0;

    // The challenge input string of a portal challenge: kept raw and
    // URL-encoded; the login sends the encoded one.
    virtual void SetChallengeInput(const CString& raw, const CString& encoded) = 0;
    virtual void ClearChallengeInput() = 0;
    virtual CString ChallengeInputEncoded() const = 0;

    // The configuration's certificate files.
    virtual std::shared_ptr<CKovPortalCfg> PortalConfig() = 0;
    // Adds one PEM root CA to the private "ROOT" store: 0, else -1.
    virtual int ImportRootCA(const char* pem, int length) = 0;
    // The SCEP-enrolled client certificate when it is the one in use, else null.
    virtual CKovClientCert* ScepCertificateInUse() = 0;
    // Enciphers the client certificate's passphrase into the service's slot
    // (the LMX one when lmx); the slot is emptied when that fails.
    virtual void KeepClientCertPassphrase(bool lmx, const char* plain) = 0;

    // The portal cache: the portal as named, the user of its files
    // (URL-encoded), whether the service is in pre-logon, the cookie files'
    // cipher (null when not set up) and whether a cookie counts as empty.
    virtual CString Portal() const = 0;
    virtual CString PortalUserName() const = 0;
    virtual bool InPrelogon() = 0;
    virtual CTranslate* CookieTranslator() = 0;
    virtual bool IsAuthCookieEmpty(const char* cookie) const = 0;

    // What a private header changes (portal/kov_private_header_check.h):
    // the header state, the user's password change and credential flags,
    // the quarantine.
    virtual KovPrivateHeaderState& PrivateHeaderState() = 0;
    // A password change was asked for in this login.
    virtual bool ChangingPassword() const = 0;
    // Marks the password change failed and keeps its code and message (the
    // message at most messageMax characters); null texts keep the last ones.
    virtual void RecordChangePasswordFailure(const char* code, const char* message, size_t messageMax) = 0;
    // The user name as the user gave it.
    virtual CString RawUserName() const = 0;
    // Sets or clears the quarantine (block: traffic is blocked while it lasts)
    // and tells the agent; gateway (may be null) names the one that said so.
    virtual void SetQuarantine(bool quarantined, bool block, CKovGateway* gateway) = 0;
    // The user's credential has an invalid format: no authentication with it.
    virtual void MarkUserCredentialInvalid() = 0;

    // What the SCEP enrolment reaches (portal/kov_scep_enrolment.h).
    virtual CString HostId() const = 0;
    // The SCEP certificate (null when there is none) and the enrolment's state.
    virtual std::unique_ptr<CKovClientCert>& ScepCertificate() = 0;
    virtual KovScepState& ScepState() = 0;
    // The certificate's files and settings: written, read back, deleted,
    // forgotten; the settings naming it saved; a replaced one removed from
    // the platform store.
    virtual bool ScepExport() = 0;
    virtual bool ScepImport() = 0;
    virtual bool ScepDeleteCert() = 0;
    virtual void ScepClean() = 0;
    virtual bool ScepSaveSettings() = 0;
    virtual void ScepForgetReplaced(const std::string& thumbprint) = 0;
    // 1 while the portal is connected.
    virtual int PortalStatus() const = 0;
    // Waits up to ms for the service's quit (at once without a quit event).
    virtual void WaitForQuit(int ms) = 0;
    // Waits up to ms for the network discovery to be ready: 0 when it is,
    // kovplatform::kWaitTimeout when the wait ran out (or there is no such
    // event), else the wait's failure.
    virtual int WaitForNetworkDiscoverReady(int ms) = 0;

    // ---- what a portal run calls of the service's operations ----
    // How the portal signs its users in: SAML (a SAML login under way or a
    // SAML method named); the platform's pre-logon status.
    virtual bool IsPortalSamlAuth() const = 0;
    virtual int GetPrelogonStatus() = 0;
    // The troubleshooting record: the stage the connect is in, and how the
    // portal login authenticated.
    virtual void SetCurrentStage(const char* stage) = 0;
    virtual void GetAuthMethodSrc() = 0;
    // The agent: the last error (code unused; context and detail go to the
    // troubleshooting record), a reply of the kind to the socket, the
    // message of the next reply.
    virtual void SetLastError(const char* text, int code, const char* context, const char* detail) = 0;
    virtual int SendResponseToClient(int socket, int kind) = 0;
    virtual void SetResponseMsg(const char* message) = 0;
    // The captive-portal detection: started before a pre-login, and told
    // what the pre-login answered.
    virtual void TriggerCaptivePortalDetection() = 0;
    virtual void CheckPreLoginResponse(const char* answer) = 0;
    // Sets the portal's connect address from its resolved ones.
    virtual void DeterminePortalIP() = 0;
    virtual bool IsFipsCcActive() const = 0;
    // What the pre-login answer sets: the region code, the DEM settings.
    virtual void SetRegionCode(const char* code) = 0;
    virtual void UpdateDemFromPortalPrelogin(CObjDB* reply) = 0;
    // Encodes text into buffer (size bytes); false when it does not fit.
    virtual bool UrlEncode(const char* text, char* buffer, size_t size) = 0;
    // The password slots: a slot deciphered into buffer (1, else 0), the
    // clear text of the user's and the saved password, both set.
    virtual int GetPassword(char* buffer, int size, const unsigned char* cipher, int cipherLength) const = 0;
    virtual std::string GetPasswordText() const = 0;
    virtual std::string GetSavedPasswordText() const = 0;
    virtual int SetPassword(const char* password) = 0;
    virtual int SetSavedPassword(const char* password) = 0;
    // The pending password change: the new password copied into buffer (768
    // bytes) and returned, and the change's status.
    virtual char* GetNewPassword(char* buffer) = 0;
    virtual void SetChangePasswordStatus(const char* status) = 0;
    virtual CString GetSerialNumber() = 0;
    // The login's answer: criteria data, the configuration taken in (false
    // when it does not parse), an integer attribute of the configuration.
    virtual int ProcessConfigCriteria(const char* data) = 0;
    virtual bool ProcessPortalConfig(const char* text) = 0;
    virtual int GetConfigAttrValueInteger(const char* name, int defaultValue) = 0;
    // The SCEP enrolment: the user it enrols for, a certificate fetched
    // from the portal, a retry later.
    virtual void ScepSetUser(const char* user) = 0;
    virtual bool ScepGetCertFromPortal(bool deleteOld) = 0;
    virtual void ScepRetry() = 0;
    // Sets the user switch's previous switch-off flag: the next switch-off
    // check skips its message.
    virtual void SkipNextSwitchOff() = 0;
    // The status text the agent shows.
    virtual CString GetState() const = 0;
    virtual int SetState(const char* state) = 0;
    // A line of the event log (a printf format).
    virtual void LogEventInfo(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    virtual void LogEventError(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
    virtual bool IsVPNConnected() = 0;
    // The connect method as the event log names it.
    virtual const char* GetConnectMethod() const = 0;

    // The portal's address: set from the text, resolved; the host ID read
    // anew for the login; the portal probed for the issuers of its chain.
    virtual void SetPortalAddress(const char* address) = 0;
    virtual bool ResolvePortal() = 0;
    virtual CString RetrieveHostId() = 0;
    virtual void ProbePortalForIssuers(const char* host, uint16_t port) = 0;
    // The cause of the last failed portal exchange, empty when unknown.
    virtual std::string PortalFailureCause() = 0;
    // The cached configuration of the portal and user becomes the one in use.
    virtual bool RestoreCachedPortalConfig() = 0;

    // What a retrieved configuration sets up: the enforcer, the trusted CAs
    // and client certificates it carries (lmx: the log service's), the
    // policy, the last login's credential, the SCEP certificate kept before
    // the login (restored) and its renewal when due.
    virtual void ControlQvEnforcer() = 0;
    virtual bool ExportTrustedCA() = 0;
    virtual bool ExportClientCert(bool lmx) = 0;
    virtual int GetPolicyForClient() = 0;
    virtual void SaveLastPortalCredential() = 0;
    virtual void ResetTempSavedGatewayCredential() = 0;
    virtual void ScepRestore() = 0;
    virtual void ScepRenewIfDue() = 0;

    // After a user switch: the grace period (checkOnly: no state changes),
    // the preserved tunnel, the tunnel's rename and the state after it.
    virtual bool IsInRDPGracePeriod(bool checkOnly) = 0;
    virtual bool IsInPreserveTunnel() = 0;
    virtual void QuitPreserveTunnelMonitoring() = 0;
    virtual void PostTunnelRenameHandling(int socket, bool grace, bool preserve) = 0;
    virtual void UpdateStateAfterDiscovery() = 0;
    // Whether a new configuration needs a new discovery, and starting one.
    virtual bool NeedToDoDiscoveryWithNewConfig() = 0;
    virtual void SetNetworkDiscoverEvent() = 0;
    // The user name of the last login (URL-encoded), logged.
    virtual void SetPreUsername(const char* name) = 0;

    // The portal login and configuration retrieval the request starts.
    virtual int ProcessPortalLogin(int socket, int allowCached, int checkUpdate, int normalConnect) = 0;
    // The agent is switched on again (disable: false) in its history.
    virtual void AddDisableHistory(bool disable) = 0;
    // The gateway the agent prefers, by name.
    virtual void SetPreferredGateway(const char* gateway) = 0;
    // A reconnect to the gateways only: the chosen gateway (on demand) or a
    // new discovery.
    virtual void ProcessManualSetGateway(const char* gateway, bool takeLock, bool resetSaml) = 0;
    virtual int NetworkRediscoverGateways() = 0;
    // The user logged on while the service was in pre-logon.
    virtual bool IsUserJustLoginInPrelogon() = 0;
    // The service's worker threads, stopped and started for a new connect;
    // the VPN status; the grace-period monitor after a user switch.
    virtual int StopThreads() = 0;
    virtual int StartThreads() = 0;
    virtual void SetVpnStatus(int status, int flag) = 0;
    virtual void StartGracePeriodMonitorThread() = 0;
    // The agent's disabled state in "KovQvS" and in "Settings" (0: enabled).
    virtual void UpdateDisableQv(int disabled) = 0;
    virtual void UpdateDisableQvSetting(int disabled) = 0;
    // The portal as the request names it.
    virtual void SetPortal(const char* portal) = 0;
    // The login's new and single-sign-on passwords (URL-encoded), enciphered
    // into the service's slots.
    virtual void SetNewPassword(const char* password) = 0;
    virtual int SetSsoPassword(const char* password) = 0;
    // The agent listener runs.
    virtual bool HasListener() const = 0;
    virtual void SetMobileId(const char* mobileId) = 0;
    virtual void SetJailBroken(const char* jailBroken) = 0;
    // The request's proxy settings (active, and pending for a portal that
    // turns the proxy on).
    virtual void SetProxySettings(const KovProxyTexts& active, const KovProxySettings& pending) = 0;
    // The region code stored with the cached configuration.
    virtual void GetCachedRegionCode() = 0;

protected:
    ~IKovPortalHost() = default;
};
