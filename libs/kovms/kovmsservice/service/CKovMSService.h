#pragma once
// The service object: the centre of the client. One per started plug-in,
// created by the control manager's start as a CKovMSServiceWin10, brought up
// by Init, stopped by StopServer and deleted by the control manager's stop.
//
// Lock order where more than one is held: the request lock, then the gateway
// lock. The state lock, the agent send lock, the user-switch lock and the
// event-log lock are each taken alone.
#include <atomic>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CKovPortalCfgVpnEvent.h"
#include "CKovRequestLock.h"
#include "service/CServerImpl.h"
#include "periphery/CKovTSLog.h"
#include "COsInfo.h"
#include "CString.h"
#include "kov_agent_notifier.h"
#include "kov_portal_notices.h"
#include "kov_sign_in_prompts.h"
#include "kov_captive_portal_status.h"
#include "kov_connect_notes.h"
#include "kov_credential_store.h"
#include "periphery/kov_captive_portal_detection.h"
#include "periphery/kov_client_history.h"
#include "periphery/kov_dem_settings.h"
#include "periphery/kov_diagnostic_run.h"
#include "periphery/kov_diagnostics.h"
#include "kov_event_log.h"
#include "periphery/kov_lock_down_notification.h"
#include "periphery/kov_performance_tests.h"
#include "periphery/kov_troubleshooting_record.h"
#include "gateway/kov_discovery_state.h"
#include "gateway/kov_discovery_pass.h"
#include "gateway/kov_gateway_discovery.h"
#include "kov_hip_state.h"
#include "hip/kov_hip_reporter.h"
#include "hip/kov_host_information.h"
#include "hip/kov_hip_send_fence.h"
#include "kov_init_settings.h"
#include "gateway/kov_logout_outcomes.h"
#include "kov_mem.h"
#include "gateway/kov_network_discovery.h"
#include "gateway/kov_traffic_enforcer.h"
#include "kov_network_kind.h"
#include "kov_network_location.h"
#include "kov_gateway_choice.h"
#include "periphery/kov_periphery_monitors.h"
#include "periphery/kov_periphery_state.h"
#include "kov_portal.h"
#include "portal/kov_portal_config_values.h"
#include "portal/kov_portal_intake_settings.h"
#include "portal/kov_portal_stage.h"
#include "kov_proxy_params.h"
#include "portal/kov_portal_services.h"
#include "portal/kov_proxy_settings.h"
#include "portal/kov_scep_files.h"
#include "portal/kov_scep_store.h"
#include "kov_saml_state.h"
#include "kov_device_identity.h"
#include "kov_user_identity.h"
#include "kov_service_mode.h"
#include "config/kov_configuration.h"
#include "service/kov_service_periphery_host.h"
#include "kov_service_status.h"
#include "service/kov_service_discovery_host.h"
#include "service/kov_service_gateway_host.h"
#include "service/kov_service_tunnel_host.h"
#include "service/kov_service_host_information_host.h"
#include "kov_service_signals.h"
#include "kov_https_transport.h"
#include "kov_parse_statistics.h"
#include "kov_certificate_state.h"
#include "kov_proxy_record.h"
#include "certs/kov_certificate_host.h"
#include "certs/kov_scep_state.h"
#include "kov_thread.h"
#include "tunnel/kov_tunnel_local_state.h"
#include "kov_user_switch_state.h"
#include "kovplatform/event.h"

class CAgentRegConf;
class CKovClientCert;
struct AgentRegConfEntry;
class CKovGatewayList;
class CKovGateway;
class CKovHipCollect;
class CKovPortalCfg;
class CKovListener;
class CObjDB;
class CTranslate;
struct KovDynamicAppSettings;
struct KovGatewayAnswer;
struct KovLoginInputs;
struct KovPortalConfigReading;
struct KovPortalPolicyReading;
struct kov_obj;

// The service's state lives in small structs of the folders that work on
// it; the service derives from them, so their members keep their names here.
class CKovMSService : public CServerImpl,
                      public KovServiceSettings,
                      public KovServiceStatus,
                      public KovServiceSignals,
                      public KovServiceHostInformationHost,  // what the HIP collector and report call
                      public IKovCertificateHost,    // what the certificate checks call
                      public IKovHttpsTransport,     // what the portal and the gateways send through
                      public KovServiceTunnelHost,   // what the tunnels call
                      public KovServiceDiscoveryHost,  // what the discovery calls
                      public KovServiceGatewayHost,  // what the gateway list calls
                      public IKovAgentNotifier,      // what the parts tell the agent
                      public IKovTrafficEnforcer,    // the enforcer and the quarantine
                      public IKovScepStore {         // the SCEP certificate's platform store
    friend class KovServiceHostInformationHost;
    // What the portal run reaches of the service beyond its public
    // operations (service/CKovMSServicePortalHost.h).
    class PortalHost;
    friend class KovServiceDiscoveryHost;
    friend class KovServiceGatewayHost;
    // What the periphery's monitors and diagnostic run reach of the service
    // (service/CKovMSServicePeripheryHost.cpp).
    friend class KovServicePeripheryHost;
    friend class KovServiceGatewayHost;
    // Declared first: the parts below take them in their constructors.
    KovServiceMode m_mode;
    // The portal configuration in use and the agent settings behind it.
    KovConfiguration m_configuration{m_portal};
    // What is known of a captive portal in the network.
    KovCaptivePortalStatus m_captivePortal;

public:
    ~CKovMSService() override;

    // The user's credentials: the password slots and their cipher, the
    // gateway's answer, a challenge and a password change.
    KovCredentialStore m_credentials;
    // The device and the user the service speaks for: the parts are handed
    // these (one home per fact).
    KovDeviceIdentity m_device;
    KovUserIdentity m_user;
    // Where the device is, and which gateway it uses.
    KovNetworkLocation m_location;
    KovGatewayChoice m_gatewayChoice;
    // What the sign-ins ask the user and where they stand, and what the
    // agent's replies report about the portal.
    KovSignInPrompts m_signIn;
    KovPortalNotices m_portalNotices;
    // The message of the next reply to the agent.
    static constexpr size_t kResponseMsgSize = 3072;
    char m_responseMsg[kResponseMsgSize] = {};

    // How the service runs (started, on demand, pre-logon, the device's
    // sleep) is m_mode, which Mode() hands out; the parts read it, the
    // service's names below forward to it.
    bool IsServiceOnly() const { return m_mode.ServiceOnly(); }
    bool IsHeadlessMode() const { return m_mode.Headless(); }
    bool IsServiceRunning() const { return m_mode.Running(); }
    bool IsOnDemand() const { return m_mode.OnDemand(); }
    bool IsAgentEnabled() const { return m_mode.AgentEnabled(); }
    void SetAgentEnabled(bool enabled) { m_mode.SetAgentEnabled(enabled); }
    bool IsJustResumed() const { return m_mode.JustResumed(); }
    void ClearJustResumed() { m_mode.SetJustResumed(false); }
    bool IsInModernStandby() const { return m_mode.InModernStandby(); }
    void SetInModernStandby(bool on) { m_mode.SetInModernStandby(on); }

    // ---- Virtual operations ----------------------------------------------
    CString GetLastError() const override;
    // code is not used; context and detail go to the troubleshooting record.
    void SetLastError(const char* text, int code, const char* context, const char* detail) override;
    void ReplaceLastError(const char* text) override;
    void SetLocalSystemError(int code) override;
    int GetLocalSystemError() const override { return m_nLocalSystemError.load(); }
    virtual CString GetPreferredIP() const { return m_gatewayChoice.PreferredTunnelIpv4(); }
    virtual CString GetPreferredIPv6() const { return m_gatewayChoice.PreferredTunnelIpv6(); }
    virtual bool IsOsMajorVersionBelow6() const;
    bool IsVPNConnected() override;
    virtual bool IsInRetry();
    virtual void SetNetworkDiscoverEvent();

    virtual int Init();
    virtual void StopServer();

    virtual void SetDriverConnected(bool connected);
    virtual int SetProductVersion() = 0;
    virtual int PrelogonHandleUserLogin() = 0;
    int GetPrelogonStatus() const { return m_mode.PrelogonStatus(); }
    virtual bool IsNetworkDiscoverReady();
    virtual int ProcessSoftwareUpgrade(const char* commandLine) = 0;
    virtual int ProcessServerStatus(int socket, CObjDB* request);
    virtual int ProcessServerUpgrade(int socket, CObjDB* request) = 0;
    virtual bool IsFileExist(const char* fullPath) = 0;
    virtual int GetNetworkType() = 0;
    virtual void StopCaptivePortalDetection();
    virtual int GetMobileNetworkType();
    virtual const char* GetUdid();
    virtual void HandleGetHostByNameError(const char* host) = 0;
    virtual CString ExpandVpnEventCommand(const char* command);
    // Runs one VPN event ("pre-vpn-connect", "post-vpn-connect",
    // "pre-vpn-disconnect"): 1 success, 255 no such event, 0 failure.
    virtual uint8_t ExecuteVpnEvent(const char* event);
    // The configured "error-msg" of the event (empty when none).
    virtual CString GetVpnEventErrorMessage(const char* event);
    // The pending error texts of the VPN events for the agent ("_" none).
    void SetPreVpnConnectErrorMsg(const char* text) {
        m_connectNotes.NoteVpnEventError(KovVpnEvent::PreConnect, text);
    }
    void SetPostVpnConnectErrorMsg(const char* text) {
        m_connectNotes.NoteVpnEventError(KovVpnEvent::PostConnect, text);
    }
    void SetPreVpnDisconnectErrorMsg(const char* text) {
        m_connectNotes.NoteVpnEventError(KovVpnEvent::PreDisconnect, text);
    }
    // Takes a pending error text (emptied); empty when none is pending.
    CString TakePreVpnConnectErrorMsg() { return m_connectNotes.TakeVpnEventError(KovVpnEvent::PreConnect); }
    CString TakePostVpnConnectErrorMsg() { return m_connectNotes.TakeVpnEventError(KovVpnEvent::PostConnect); }
    CString TakePreVpnDisconnectErrorMsg() { return m_connectNotes.TakeVpnEventError(KovVpnEvent::PreDisconnect); }
    // The certificate (DER) the user accepted for the server in this
    // connect; empty when none.
    virtual std::string GetAcceptedServerCertificate(const char* connectHost, uint16_t port) const;
    // The certificate (DER) requests to the server may pin in this connect:
    // the one the user accepted, else the one a strict request verified;
    // empty when none.
    std::string GetPinnedServerCertificate(const char* connectHost, uint16_t port) const override;
    // The passphrase of the client certificate file "cc.pfx", kept
    // enciphered in the credential store.
    void SetClientCertPassphrase(const char* passphrase) { m_credentials.SetClientCertPassphrase(passphrase); }
    // Records the time of the last gateway logout (also as the "KovQvS"
    // value "LastLogoutTime").
    void SetLastLogoutTime(int64_t seconds, const char* reason);
    // The settings name of a preferred address for a user and gateway: the
    // prefix and the MD5 digest of user and gateway, each byte as "%x".
    static std::string PreferredIPValueName(const char* prefix, const char* user, const char* gateway);
    virtual int RunVpnEventCommand(CString& command) = 0;
    virtual bool IsScepCertUsed() const { return m_certificates.ScepCertificateUsed(); }
    CString GetSerialNumber() const { return m_device.GetSerialNumber(); }
    // status: QV_VPN_STATUS_*; flag is not used by this platform.
    void SetVpnStatus(int status, int flag) override;
    int GetVpnStatus() const override { return m_dwVpnStatus.load(); }
    virtual void RemoveSsoCache() {}
    virtual int UpdatePrelogonStateForSSO(int state) { return state; }
    // Writes "cc.cer"/"cc.pfx" (or "lmx_cc.cer"/"lmx_cc.pfx" for the log
    // service) and keeps the passphrase enciphered; false when writing failed.
    virtual bool ExportClientCert(bool lmx);
    // Adds a root CA (PEM text) to the private "ROOT" store; 0 or -1.
    virtual int ImportRootCA(const char* pem, int length);
    // Criteria data of the portal login: there is no criteria object.
    virtual int ProcessConfigCriteria(const char* data);
    virtual int GetPolicyForClient();
    virtual int SavePrelogon();
    // Waits between failed discovery passes; the next wait in ms, 0 to quit.
    virtual int WaitForNextDiscovery(int ms);
    virtual CString RetrieveHostId();
    virtual void OverrideConnectMethod() {}
    virtual int IsNetworkAvailable() { return 1; }
    virtual int ScepInit();

    // ==== SCEP enrolment: the client certificate the portal issues ========
    using ScepState = KovScepState;
    KovScepState m_scep;
    virtual bool ScepIsExistInStore() { return false; }
    bool ScepGetCertFromPortal(bool deleteOld);
    bool ScepGetCertFromPortal(void* session, bool deleteOld);
    std::string ScepGetCert(void* session, const char* user);
    bool ScepParse(const char* answer);
    void ScepRestore();
    void ScepRetry();
    // The portal login's renewal when the certificate's validity runs low.
    void ScepRenewIfDue();
    // ==== end of SCEP enrolment ============================================

    // ---- Agent replies -----------------------------------------------------
    // Builds the reply of the kind and sends it to the agent; -1 when refused
    // in headless mode, else the delivery's result (0 when nothing went).
    int SendResponseToClient(int socket, int kind, CKovGateway* gateway = nullptr) override;
    // Reply kind 11: asks the agent for credentials.
    int SendUserCredentialRequest();

    // ==== The agent conversation: replies, requests, credentials ==========
    int SendResponseToClientReal(int socket, int kind, CKovGateway* gateway, int osType);
    virtual void AddServerCertErrorsToResponse(kov_obj* root);
    // The reply text of the kind without delivering it (null stats: the
    // service's); empty when it cannot be built.
    std::string BuildResponseText(int kind, CKovGateway* gateway);
    // Writes a copy of a text the service exchanged with the agent to the
    // named file in the diagnostics folder at log level 6 and above, with
    // every secret masked.
    virtual void WriteDebugFile(const char* name, const char* text, size_t length);
    // The network-discover-ready event is signalled.
    bool IsNetworkDiscoverReadyEvent() const;
    // The reply's elements of one kind (after the common ones).
    // What became of a text to be added as a subtree: added; parsed, but
    // without a root element; or not parsed (error says why).
    enum class SubtreeResult { added, noRoot, invalid };
    using AddSubtreeFn = std::function<SubtreeResult(const char* name, const char* text, std::string& error)>;
    void AddKindElements(kov_obj* root, int kind, CKovGateway* gateway, const CString& gatewayStatus,
                         const AddSubtreeFn& addSubtree);
    void AddHipElements(kov_obj* root, const AddSubtreeFn& addSubtree);
    // The groups of kinds AddKindElements hands on to.
    void AddStatusElements(kov_obj* root, const CString& gatewayStatus, const AddSubtreeFn& addSubtree);
    void AddPortalCredentialElements(kov_obj* root);
    void AddChallengeElements(kov_obj* root);
    void AddRefreshConfigurationElements(kov_obj* root, const AddSubtreeFn& addSubtree);
    void AddGatewayCredentialElements(kov_obj* root, CKovGateway* gateway);
    void AddRenameGracePeriodElements(kov_obj* root);
    void AddSamlElements(kov_obj* root, int kind, CKovGateway* gateway);
    void AddGatewayFailedElements(kov_obj* root);
    void AddProgressElements(kov_obj* root, int kind);  // report issue, diagnostic result
    void AddDemElements(kov_obj* root, int kind);
    // Shared by several kinds: "network-type", "manual", the password-change
    // elements of a failed login: the portal's or the gateway's expiry as
    // given, and a refused change (forgotten once sent).
    const char* NetworkTypeText();
    const char* ManualRuleText();
    void AddChangePasswordElements(kov_obj* root, bool passwordExpired);
    // Frames and enciphers the text onto the agent's socket; 0 or -1.
    int SendResponseOnSocket(int socket, int kind, std::string& text);

    // Control requests.
    void ProcessSetDebug(CObjDB* request);
    int ProcessServerConnect(int socket);
    int ProcessServerStop(int socket, CObjDB* request);
    int ProcessServerDisconnect(int socket);
    int ProcessServerHello(int socket);
    int ProcessServerFedMandate(CObjDB* request);
    virtual int ProcessServerSwitchOff();
    void ProcessSetConfig(CObjDB* request);
    void ProcessMdmConfirm(CObjDB* request);
    int ProcessServerExit(int socket);
    int ProcessServerRefreshConifguration(int socket);
    int ProcessServerPortalCertificateVerification(int socket);
    void ResetServer(const char* reason);
    int NetworkRediscoverGateways();
    void SetMdmAddress(const char* address);
    void SetPreviousSwitchOffMsgChecked(bool flag);
    static char* GetXmlElementText(CObjDB* request, const char* name, char* buffer, size_t size);

    // User credentials and passwords.
    void UpdateUserCredential(const KovGatewayAnswer& answer);
    void UpdateSavedCredential();
    void UpdateTempSavedGatewayCredential();
    // The credential store's slots, as the plug-in and the agent's requests
    // set and read them.
    int SetPassword(const char* password) { return m_credentials.SetPassword(password); }
    int GetPassword(char* buffer, int size, const unsigned char* cipher, int cipherLength) const {
        return m_credentials.Decipher(buffer, size, cipher, cipherLength);
    }
    int SetSavedPassword(const char* password) { return m_credentials.SetSavedPassword(password); }
    std::string GetPasswordText() const { return m_credentials.GetPasswordText(); }
    std::string GetSavedPasswordText() const { return m_credentials.GetSavedPasswordText(); }
    std::string GetTempSavedGatewayPasswordText() const { return m_credentials.GetTempSavedGatewayPasswordText(); }
    KovSecretText GetGatewayPassword() const { return m_credentials.GetGatewayPassword(); }

    // Gateway credential, challenge and cancel.
    virtual int HandleGatewayChallenge(CKovGateway* gateway, int kind);
    int ProcessServerInvalidGatewayCredential(int socket, const KovGatewayAnswer& answer);
    int ProcessServerChallenge(int socket, const KovGatewayAnswer& answer);
    int ProcessServerCancelGatewayLogin(int socket, const KovGatewayAnswer& answer);
    // Whether the challenge the agent answers now is the portal's (no
    // gateway login waits for one, and the portal gave no configuration).
    bool ChallengeIsThePortals() const;
    // The portal's challenge answered with code: the portal login that
    // carries it (here at once; a platform may run it as one of its logins).
    virtual int AnswerPortalChallenge(int socket, const KovSecretText& code);
    // The portal login that carries code as the answer to its challenge.
    int LoginWithChallengeAnswer(int socket, const KovSecretText& code);
    // Why the agent gives no code for the gateway challenge a login waits
    // for (empty: the user cancelled it); then the login is cancelled.
    void NoteChallengeUnanswered(const std::string& unanswered);

    // Manual gateway selection.
    void ProcessManualSetGateway(const KovGatewayAnswer* answer, const char* gateway, bool takeLock, bool resetSaml);
    int NotifyGatewayFailed(const char* type, const char* name, const char* error, const char* extra);

    // HIP, disable-agent and client-certificate import requests.
    int ProcessServerHip(int socket);
    int ProcessServerDisableAgent(CObjDB* request);
    // fromPlugin: the request was built by the plug-in itself, so its path
    // may lie outside the state directory.
    int ProcessServerImportClientCert(int socket, CObjDB* request, bool fromPlugin = false);

    // Connection control.
    virtual void Disconnect(bool byUser, const char* reason);
    virtual void SetPreferredIP(bool writeIPv4, const char* ipv4, bool writeIPv6, const char* ipv6,
                                const char* user, const char* gateway);
    // Replace one preferred address text (the tunnel's address changed
    // while it runs); nothing is written to the settings.
    void SetPreferredIPText(const char* ipv4) { m_gatewayChoice.SetPreferredTunnelIpv4(ipv4); }
    void SetPreferredIPv6Text(const char* ipv6) { m_gatewayChoice.SetPreferredTunnelIpv6(ipv6); }
    int PostTunnelHandling();
    // Server checks over the TLS client. CheckServerCert answers a bit set:
    // 0x1 chain verified by "tca.cer", 0x2 host name matches, 0x4 FIPS-CC
    // compliant chain, 0x1000 certificate obtained, 0x4000 connection failed.
    // tcp_connect_ms (may be null): time of the TCP connect; error (may be
    // null): -2 name not resolved, -3 TCP time-out, -4 not reachable.
    uint32_t CheckServerCert(const char* address, const char* host, uint16_t port, int flag,
                             const ProxyParams* proxy, uint32_t* tcp_connect_ms, int* error) override;
    // Non-zero when a TLS connection to the server stands (no certificate
    // check); 0 also for bad input.
    int CheckPortalConnection(const char* address, const char* host, uint16_t port);
    bool NeedToDoDiscoveryWithNewConfig();
    bool NeedTransparentlyUpgradeQvClient();
    // A product version split once, and the last comparison's result.
    struct VersionCache {
        int product[4] = {0, 0, 0, 0};
        int result = 0;
    };
    static int CompareClientVersion(const char* version, const char* productVersion, VersionCache* cache);
    void CheckTransparentUpgrade();

    // Neighbouring operations the conversation calls; the portal, tunnel
    // rename and quarantine code fills them in.
    virtual int ProcessServerPortal(int socket, const KovLoginInputs& inputs, int source);
    virtual int ProcessPortalLogin(int socket, int flag1, int flag2, int flag3);
    virtual int getPortalConfigAndRediscoverIfChanged();
    // ---- The portal stage: pre-login, login and configuration retrieval ----
    // (request, agent channel and the login's flags as the callers pass them)
    bool PreloginPortal(void* session, const char* portal, unsigned char* addressChanged);
    static bool GetConfigFromPortal(const char* portal, CKovMSService* self, int* challenge, int checkUpdate,
                                    int allowCached);
    bool LoginToPortal(void* session, int* challenge, int checkUpdate);
    bool IsPortalSamlAuth() const;
    // How the portal login authenticated, for the troubleshooting record.
    void GetAuthMethodSrc();
    // 0 credentials, 1 single sign-on, 2 certificate user, 3 Kerberos,
    // 4 SAML, 7 CAS.
    int GetPortalUserType() const;
    // Before the portal's pre-login: learns which CAs the portal takes for
    // client certificates (the platform transport chooses by them).
    virtual void ProbePortalForIssuers(const char* /*host*/, uint16_t /*port*/) {}
    // The platform transport refused the portal's certificate on a strict
    // request of this login (and remembers it for the user's answer).
    bool PortalCertificateRefused() const override { return false; }
    uint32_t PortalCertificateErrors() const override { return 0; }
    void ResetPortalCertificateRefused() override {}
    virtual void TransparentUpgrade() {}
    bool IsInPreserveTunnel() const { return m_mode.InPreservedTunnel(); }
    // A new portal connect: forget the server certificates verified or
    // accepted during the previous one (the platform transport keeps them).
    void ForgetServerCertificates() override {}
    bool IsPortalCasAuth() const { return m_signIn.PortalCasAuth(); }

    // ---- What a gateway login reads and writes of the service ---------------
    // Reads the challenge input string and message out of a gateway's
    // challenge page into the same members a portal challenge fills: 1 when
    // both were found, else 0. The page is left unchanged.
    int RetrieveChallenge(const char* page);
    // The URL-encoded challenge input string (empty without a challenge).
    CString GetInputStr() const { return m_credentials.ChallengeInputEncoded(); }
    void ClearInputStr() { m_credentials.ClearChallengeInput(); }


    // ---- Control requests --------------------------------------------------
    // The device slept or resumed (sleep request, driver resume callback).
    virtual int ProcessServerSleep(int socket, CObjDB* request);

    // ---- Initialisation ----------------------------------------------------
    int CheckPrelogon();

    // ---- Worker threads, state, last error and stop --------------------------
    int StartThreads();
    // The caller holds the request lock; it is left while the threads end.
    int StopThreads();
    // Ends the host-information threads (the HIP collector's check thread,
    // the HIP report thread and the senders it runs) and joins them; their
    // exchanges with the gateways in flight are cancelled. A stop runs it
    // before it logs out of the gateways, so that no HIP request follows a
    // logout. The request lock, when the caller holds it, is left meanwhile.
    void StopHostInformationThreads();
    // After the stop's logouts: logs each gateway that did not confirm its
    // logout and tells the plug-in (IKovAgentSink::LogoutUnconfirmed).
    void ReportUnconfirmedLogouts();
    int SetState(const char* state) override;
    CString GetState() const override;
    // The gateway whose login and tunnel are being set up (empty: none);
    // status replies name it. Naming one sends a status reply.
    void SetConnectingGateway(const char* host);
    CString GetConnectingGateway() const;
    void SetDriverStarted(bool started);
    void EnableLifeTime(bool enable);
    // Starts the lifetime thread (the work after a tunnel came up); 0 or -1.
    int StartLifeTimeThread();
    static unsigned long LifeTimeThread(void* service);
    // Encodes text into buffer (size bytes); false when it does not fit.
    bool UrlEncode(const char* text, char* buffer, size_t size);
    // Raises the network-discover serial number and resets the last user
    // switch time, under the gateway lock.
    void RaiseNetworkDiscoverSN();
    int GetNetworkDiscoverSN();

    // ---- Event log ---------------------------------------------------------
    void LogEventInfo(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void LogEventError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void CheckEventLogFile();
    static unsigned long EventLogThread(void* service);
    void UpdateEventLog();
    // Process-wide paths of the event log and its older file.
    static std::string GetEventLogPath();
    static std::string GetEventLogOldPath();

    // ---- DEM settings, modern-standby wait, physical address ---------------
    int AES256CBC_EncryDecryString(bool encrypt, const unsigned char* in, int length,
                                   unsigned char* out, int* outLength, int outSize);
    void ReadDemUserId();
    void UpdateDemUserId(const char* user, const char* domain, const char* tenantId,
                         const char* subTenantId);
    int UpdateDemAgent();
    void RefreshDemAgentSettings();
    void UpdateDemFromPortalPrelogin(CObjDB* reply);
    int ProcessServerDemEnable(int socket, CObjDB* request);
    int ProcessServerDemDisable(int socket, CObjDB* request);
    bool IsDemAgentEnabled();
    void UpdateDemTunnelSetting(bool connected);
    // The tunnel's status for DEM (the discovery and the gateways report it).
    void UpdateTunnelStatusForDem(const char* status) override;
    void WaitForModernWakeup();
    void RefreshPhysicalIPv4();
    void CheckLmxRegistrar(CObjDB* request);
    CString GetDemUserName() const { return m_periphery.m_strDemUserName; }
    CString GetDemDomain() const { return m_periphery.m_strDemDomain; }
    CString GetDemTenantId() const { return m_periphery.m_strDemTenantId; }
    CString GetDemSubTenantId() const { return m_periphery.m_strDemSubTenantId; }
    // The cc-id in clear (empty when none).
    CString GetDemCcId() const;
    uint32_t GetPrimaryPhysicalIPv4() const { return m_periphery.m_nPrimaryPhysicalIPv4.load(); }

    // ---- User switch and RDP grace period ------------------------------------
    void SetLastUserSwitchTime();
    bool IsTunnelRenameNeededforRDP(const uint64_t* record);
    bool IsTunnelGatewayInExtList();
    bool IsInRDPGracePeriod(bool checkOnly);
    int64_t GetLastUserSwitchTime();
    void SetGracePeriod(int seconds) { m_userSwitch.SetGracePeriod(seconds); }
    void SetPrelogonRenameTimeout(int seconds) { m_userSwitch.SetPrelogonRenameTimeout(seconds); }
    void SetPreviousSwitchOffMsg(bool set) { SetPreviousSwitchOffMsgChecked(set); }
    bool GetPreviousSwitchOffMsg() const { return m_userSwitch.PreviousSwitchOffMsg(); }

    // ---- Portal configuration access -------------------------------------
    CString GetConfigAttrValue(const char* name, const char* defaultValue);
    bool GetConfigAttrValueBool(const char* name, bool defaultValue);
    int GetConfigAttrValueInteger(const char* name, int defaultValue);
    // Installs a new configuration. Readers hold the old one as long as
    // they keep their snapshot; it goes with the last of them.
    void SetPortalConfig(std::shared_ptr<CKovPortalCfg> cfg) { m_portal.SetConfig(std::move(cfg)); }
    void SetPortalConfig(CKovPortalCfg* cfg);
    // A snapshot of the current configuration (null when there is none).
    std::shared_ptr<CKovPortalCfg> GetPortalConfig() const { return m_portal.Config(); }
    int GetPortalStatus() const { return m_portal.Status(); }

    // ---- Portal configuration intake, cache and certificates ---------------
    bool ProcessPortalConfig(const char* text);
    // Takes a configuration's reading over (cfg parsed from text), in the
    // order its steps have effects; false for the no-configuration answers.
    bool ApplyPortalConfig(const std::shared_ptr<CKovPortalCfg>& cfg, const char* text,
                           const KovPortalConfigReading& reading);
    // The application's dynamic settings of the reading, and their copy in
    // "Settings".
    void GetDynamicQvAppConfiguration(const KovDynamicAppSettings& app);
    void SetDynamicQvAppSettingsToRegistry(const KovDynamicAppSettings& app);
    // Takes the client policy of the configuration in use (cfg) over.
    void ApplyPortalPolicy(CKovPortalCfg& cfg, const KovPortalPolicyReading& policy);
    CKovPortalCfgVpnEvent GetConfigAttrVpnEvent(const char* name);
    // rows: exactly 15, names filled by the caller.
    void UpdateConfigAttrValue(AgentRegConfEntry* rows);
    const char* PortalGetConfigCC() const { return nullptr; }
    void GetCachedPortalCfgOldNewFileName(const char* portal, const char* user);
    CString GetPortalPrelogonAuthCookieFileName(const char* portal);
    void SerializePortalUserAuthCookie(const char* user, const char* cookie);
    // The URL-encoded cookie, or false when there is none.
    bool UnserializePortalUserAuthCookie(const char* user, CString& cookie);
    void SerializePortalPrelogonAuthCookie(const char* cookie);
    bool UnserializePortalPrelogonAuthCookie(CString& cookie);
    bool GetPortalUserAuthCookie(const char* user, CString& cookie);
    void SetPortalUserAuthCookie(const char* user, const char* cookie);
    void ClearPortalUserAuthCookie(const char* user);
    CString UnserializePortalConfigDigest();
    void SerializePortalConfigDigest(const char* digest);
    bool ValidateCachedPortal(const char* file, const char* text);
    bool RestoreCachedPortalConfig();
    // Replaces the tag's element in cachedText in place (equal lengths only);
    // returns cachedText.
    char* UpdateNewCookie(const char* newText, char* cachedText, const char* tag);
    void ClearCachedPortalConfiguration();
    // The URL encoding of the gateway pre-login cookie (empty for none).
    static CString GetPreloginCookieEncoded(const char* cookie, int length) {
        return KovCredentialStore::EncodePreloginCookie(cookie, length);
    }
    // The user name of the portal files (URL-encoded).
    CString GetPortalUserName() const;
    bool ExportTrustedCA();
    static bool IsValidPortalAddress(const char* address);
    CString GetCachedPortalCfgFileName() const { return m_portalStage.cachedCfgFile; }
    CString GetCachedPortalDigestFileName() const { return m_portalStage.cachedDigestFile; }

    // ---- Disable state and client history -----------------------------------
    bool IsDisabled() const { return m_mode.ServiceDisabled(); }
    void LoadDisableHistory(const char* history);
    void CheckInstallHistory();

    // ---- Troubleshooting record, report issue, diagnostics (periphery) -------
    // Records one troubleshooting error (gateway may be null); 0.
    int ProcessTroubleshootingError(const char* error, CKovGateway* gateway, const char* detail);
    // The record of a last-error text whose context names a gateway host.
    int ProcessTroubleshootingErrorOf(const char* error, const char* gatewayHost, const char* detail);
    const char* GetPortalStatusText(int code) const;
    void SetAttemptedGateways();
    int32_t GetPortalConnectTime();
    // The host of the first captive-portal probe, read from the settings
    // (the probe ring itself belongs to the detection thread).
    CString GetInternetProbeHost() const;
    int ProcessServerReportIssue(CObjDB* request);
    int ProcessServerTroubleshootingLog(CObjDB* request);
    int ProcessServerCollectDebugLog(CObjDB* request);
    // The progress of a report or a diagnostic run to the agent.
    void SetProgress(int percent);
    void NotifyProgress();
    int ProcessServerStartDiagnostic(CObjDB* request);
    int ProcessServerStopDiagnostic(CObjDB* request);
    void ProcessServerCancelDiagnostic();
    int StartDiagnosticThread();
    int StopDiagnostic();
    static unsigned long DiagnosticThread(void* service);
    void ProcessDiagnostic();
    // The run's steps: false when the run is to end early.
    bool RunDiagnosticDiscovery();
    void RunDiagnosticServerTests();
    bool CollectDebugLog(CString& path);
    void EndDiagnosticRun(bool endedEarly);
    // Ends a run and joins its thread (the service's stop).
    void JoinDiagnosticThread();
    bool IsDiagnosticRunning() const { return m_diag.status.Running(); }
    virtual void StartPacketCapture() {}
    virtual void StopPacketCapture() {}
    virtual int AddClientStateToTSLog();
    virtual int AddFurtherDiagnostics() { return 0; }
    // Performance tests: a server text "[scheme://]host[:port][/path]".
    int ServerPerformanceTest(bool inside, int share);
    int ServerPerformanceTestSingle(int index, bool inside, const char* server);
    // The TCP connect time in ms to host:port (through the proxy record), 0
    // when the connect failed.
    uint32_t TcpConnectTimeTest(const char* host, uint16_t port = 443);
    int GatewayPerformanceTest();
    // Client history.
    void ParseDisableHistory(const char* text);
    void AddDisableHistory(bool disable) override;
    CString GetInstallHistory();
    std::vector<CString> GetDisableHistory();
    // What the connect knows of its certificates, and the proxy record its
    // requests go through.
    KovCertificateState m_certificates;
    KovProxyRecord m_proxyRecord;
    // The periphery's host, then the diagnostic run (its state named m_diag).
    KovServicePeripheryHost m_peripheryHost{*this};
    KovDiagnostics m_diagnostics{m_peripheryHost, m_diagnosticRun};
    KovDiagnosticState& m_diag = m_diagnostics.state;
    // The diagnostic run's parts: its measurements, the client history and
    // the troubleshooting record it reports, and the run itself.
    KovPerformanceTests m_performanceTests{m_peripheryHost, m_diag, m_tsLog, m_proxyRecord, m_gatewayChoice};
    KovClientHistory m_clientHistory{m_peripheryHost, m_tsLog, m_hipState};
    KovTroubleshootingRecord m_troubleshootingRecord{m_peripheryHost, m_mode,         m_device,
                                                     m_user,          m_diag,         m_tsLog,
                                                     m_eventLog,      m_connectNotes, m_proxyRecord,
                                                     m_certificates,  m_location,     m_gatewayChoice,
                                                     m_captivePortal, m_portal};
    KovDiagnosticRun m_diagnosticRun{m_peripheryHost,
                                     {m_diag, m_tsLog, m_eventLog, m_performanceTests, m_troubleshootingRecord,
                                      m_proxyRecord, m_gatewayChoice, m_clientHistory}};

    // ---- Network discovery road ---------------------------------------------
    // HTTPS transport: one form-encoded POST; the answer body as a new text
    // (free with delete[]) or null. See the platform class. Post sends
    // through it.
    char* Post(void* session, const KovHttpsRequest& request, int* status) final;
    virtual char* GetHttpResponse(void* session, const char* hostName, const char* connectHost, uint16_t port,
                                  const char* path, const char* body, int bodyLength, int timeout, int* status,
                                  unsigned char strict, unsigned char* attempted, unsigned char* clientCertRequested,
                                  unsigned char* certificateRefused, CKovGateway* gateway, unsigned char scep) = 0;
    // The transport layer notes a request that failed before an answer
    // came (the HTTP client's error code); a portal request's failure names
    // the cause when the portal stage fails.
    void NoteHttpFailure(const char* path, uint32_t code);
    // The real cause of a failed portal stage, as one line; empty when
    // nothing more than the generic text is known.
    std::string PortalFailureCause();
    // The small services a portal run takes.
    KovPortalServices PortalServices();
    // The proxy of the portal and gateway requests (none when its host is
    // empty or its port 0).
    void SetProxyParams(const ProxyParams& proxy);
    ProxyParams GetProxyParams() const;
    // The active proxy texts, and both sets as a portal request leaves them
    // (the pending ones from pending.pending and its user and password).
    KovProxyTexts GetActiveProxyTexts() const;
    // The proxy record for a connection to the address under the host name:
    // none when either is on the bypass list.
    ProxyParams GetProxyParamsFor(const char* address, const char* host) const override;
    void SetProxySettings(const KovProxyTexts& active, const KovProxySettings& pending);
    void SwitchProxySettings();
    // Discovery pass helpers.
    // The wait between internal gateway connect attempts (request lock held
    // and left while waiting); the next wait in ms, 0 to quit.
    int WaitForNextRetry(int ms);
    // The network-discover event is set or a new pass was asked for.
    bool IsNetworkDiscoverSet() const;
    // HIP report pieces (the HIP report thread's steps).
    static int GetHipMaxSendingDelaySeconds();
    static CString InsertManagedBlock(const CString& report, int managedStatus, const char* serialNumber);
    static CString EncodeHipReport(const CString& report);
    static CString HipReportDigest(const CString& encoded);
    CString BuildHipReportHead(const CString& encoded, const char* digest);
    // The tunnel's retry time-out and retry grace period, in seconds.
    int GetRetryTimeout() const { return m_nRetryTimeout; }
    int GetTunnelRetryGracePeriod() const { return m_portalSettings.m_nTunnelRetryGracePeriod; }
    // A manual gateway choice that the next external discovery connects
    // instead of measuring.
    void SetPendingManualGateway(const char* gateway) { m_gatewayChoice.SetPendingManual(gateway); }
    // Takes the pending choice (copied out and cleared); false when none.
    bool TakePendingManualGateway(CString& gateway) { return m_gatewayChoice.TakePendingManual(gateway); }
    CString GetPreferredGateway() const { return m_gatewayChoice.PreferredName(); }
    void SetPreferredGateway(const char* gateway) { m_gatewayChoice.SetPreferredName(gateway); }
    int GetNetworkTypeValue() const { return m_location.Kind(); }
    void SetNetworkTypeValue(int type) { m_location.SetKind(type); }
    bool IsReparseGatewayList() const { return m_gatewayChoice.ListReparseWanted(); }
    void SetHasLoggedOnGateway() { m_gatewayChoice.SetAnyLoggedOn(true); }
    // Network type and portal address.
    int GetNetworkTypeDS();
    int GetNetworkTypeV6(const char* address, const char* expectedHost);
    void SetPortalAddress(const char* address);
    bool ResolvePortal();
    void DeterminePortalIP();
    // address: 16 bytes (an IPv4 address lands in bytes 12-15).
    bool RetrieveClientIpByRemoteHost(const char* host, unsigned char* address, int* length);
    virtual bool IsRouteAvailable(const char* host);
    void SetRegionCode(const char* code) { m_portal.SetRegionCode(code); }
    void GetCachedRegionCode() { m_portal.RestoreRegionCode(); }
    CString GetRegionCode() const { return m_portal.RegionCode(); }
    virtual void UpdateStateAfterDiscovery();
    // Pending password change. GetNewPassword copies at most 767 characters
    // into a buffer of 768 bytes.
    char* GetNewPassword(char* buffer) { return m_credentials.GetNewPassword(buffer); }
    void SetNewPassword(const char* password) { m_credentials.SetNewPassword(password); }
    bool IsChangingPassword() const { return m_credentials.IsChangingPassword(); }
    void SetChangePasswordStatus(const char* status) { m_credentials.SetChangePasswordStatus(status); }
    CString GetChangePasswordStatus() const { return m_credentials.GetChangePasswordStatus(); }
    // The portal as the agent or the "Portal" setting names it.
    CString GetPortal() const;
    void SetPortal(const char* portal);
    // The proxy record names a proxy host.
    bool HasProxyHost() const;
    // Quarantine, private headers, tunnel rename.
    void SetQuarantine(bool quarantined, bool block, CKovGateway* gateway) override;
    bool IsQuarantined() const override { return m_bQuarantined.load(); }
    bool IsQuarantineBlock() const override { return m_bQuarantineBlock.load(); }
    void ClearQuarantineBlock() override { m_bQuarantineBlock = false; }
    void CheckPrivateHeader(const char* header, CKovGateway* gateway);
    void UpdatePreGatewayUser(CKovGateway* gateway);
    virtual void QuitPreserveTunnelMonitoring();
    virtual void PostTunnelRenameHandling(int socket, bool grace, bool preserve);
    void GetAttemptedGws(CString& out);
    bool IsEnforcerExceptionForFqdnEnabled();
    bool GetMustShowLevelInfo() const { return m_connectNotes.MustShowLevelInfo(); }
    // Captive-portal detection.
    void StartCaptivePortalDetectionThread();
    void TriggerCaptivePortalDetection();
    void CheckPreLoginResponse(const char* answer);
    void RemoveCaptivePortalException();
    int DetectCaptivePortal(int detections);
    // Reads the probe hosts (settings "captive-portal-probe-host-1" to "-3",
    // public check hosts by default) and resets the probe ring.
    void LoadCaptivePortalProbes();
    static unsigned long CaptivePortalDetectionThread(void* service);
    bool IsCaptivePortalDetected() const { return m_captivePortal.IsDetected(); }
    bool IsInCaptivePortalException() const { return m_captivePortal.IsInException(); }
    bool IsPreLoginDone() const { return m_captivePortal.IsPreLoginDone(); }
    void SetNotificationTimer(int ms, bool quiet = false);
    void ClearLockDownNotification();
    // Disable state, enforcer, FIPS-disabled mode.
    void UpdateDisableQvSetting(int disabled) override;
    void UpdateDisableQv(int disabled) override;
    bool IsQvDisabledFromUI();
    void CheckIfQvIsDisabled();
    void CheckAgentDisableLog() override;
    void ControlQvEnforcer() override;
    void UpdateQvEnforcer() override;
    void EnterIntoFipsDisabledMode(const char* message, bool notify);
    void NotifyQvaFipsStatus();
    bool IsInFipsDisabledMode();
    bool IsFipsCcActive() const { return m_mode.FipsCcActive(); }
    static CString StripCustomChecks(const char* text);

    // ---- Monitors: lock-down notification, MFA notices, pre-logon, grace ----
    static unsigned long NotificationTimerThread(void* service);
    void CheckLockDownNotification();
    void AddLockdownNotificationToResponse(kov_obj* root);
    bool IsLockDownNotificationShowing() const { return m_monitors.m_bLockDownNotification.load(); }
    // Starts the MFA monitor unless one runs; 0, or -1 when it cannot start.
    int StartMFAuthMonitor();
    static unsigned long MFAuthMonitorThread(void* service);
    // One datagram from the socket: 0, -1 on a read failure, -2 closed.
    int MFAuthProcessPacket(int socket);
    // 0 when handled or ignored, -1 on a format or safety failure.
    int MFAuthHandleMsg(const uint8_t* datagram, size_t length);
    bool IsHostInTrustedList(const char* host);
    void AddMFANotificationToResponse(kov_obj* root);
    int StartPrelogonThread();
    static unsigned long PrelogonThread(void* service);
    virtual int PrelogonThreadImp();
    void StartGracePeriodMonitorThread();
    static unsigned long RdpGracePeriodMonitorThread(void* service);
    // Ends and joins the pre-logon thread and the grace-period monitor.
    void StopMonitorThreads();

    // User switch and RDP grace period (the grace monitor below reads it).
    KovUserSwitchState m_userSwitch;

    // ---- Parts that own their threads ------------------------------------
    // Started by StartThreads in this order (the MFA listener, pre-logon
    // thread and grace monitor on demand), stopped in the reverse order:
    // the host information before the gateway logout, then the network
    // discovery, then the periphery.
    KovPeripheryMonitors m_peripheryMonitors{&m_peripheryHost, &m_credentials, &m_mode, &m_certificates,
                                             &m_userSwitch};
    KovNetworkDiscovery m_networkDiscovery;
    // Where the network discovery stands; the service's names below forward
    // to it.
    KovDiscoveryState m_discoveryState;
    bool GetUserAuthentication() const { return m_discoveryState.GetUserAuthentication(); }
    void SetRedoNetworkDiscover() { m_discoveryState.SetRedoNetworkDiscover(); }
    void SetDisconnectFlag(bool disconnect) { m_discoveryState.SetDisconnectFlag(disconnect); }
    // The network discovery's trigger ("a discovery is wanted"), its
    // readiness, its completion and the round's serial number.
    KovDiscoveryTrigger m_discoveryTrigger{*this, m_discoveryState, *this, m_gatewayChoice, m_csGateway,
                                           [this] { RaiseNetworkDiscoverSN(); }};
    // The discovery passes the network discovery's thread runs.
    KovDiscoveryPass m_discoveryPass{*this,  *this,  m_discoveryTrigger, m_discoveryState, m_credentials,
                                     m_portal, m_mode, *this,             m_eventLog, m_connectNotes,
                                     m_location, m_gatewayChoice, m_diag.status, *this, m_captivePortalDetection,
                                     m_captivePortal};
    KovHostInformation m_hostInformation;
    // What the HIP report shares with the gateways and the portal.
    KovHipState m_hipState;
    // The HIP report thread's work.
    KovHipReporter m_hipReporter{*this, *this, m_discoveryTrigger, m_mode, m_hostInformation, m_device, m_user, *this,
                                 m_location, m_gatewayChoice};
    // The names the service's code gives the parts' state and threads.
    KovMonitorState& m_monitors = m_peripheryMonitors.state;
    kov_thread_handle& m_hNetworkMonitor = m_peripheryMonitors.connectionMonitor;
    kov_thread_handle& m_hNotificationTimer = m_peripheryMonitors.notificationTimer;
    kov_thread_handle& m_hCaptivePortal = m_peripheryMonitors.captivePortal;
    kov_thread_handle& m_hMFAMonitor = m_peripheryMonitors.mfaListener;
    // The lock-down notification and its timer thread.
    KovLockDownNotification m_lockDownNotification{m_peripheryHost, m_mode, m_peripheryMonitors, m_periphery,
                                                   m_location, m_captivePortal};
    // The captive-portal detection and its thread.
    KovCaptivePortalDetection m_captivePortalDetection{m_peripheryHost, m_mode, m_peripheryMonitors, m_periphery,
                                                       m_captivePortal, *this, m_lockDownNotification};
    kov_thread_handle& m_hNetworkDiscover = m_networkDiscovery.Thread();
    kov_thread_handle& m_hHipReport = m_hostInformation.ReportThread();

    // ---- Accessors -------------------------------------------------------
    void SetThreadsQuitEvent();
    bool IsUserJustLoginInPrelogon() const { return m_mode.UserJustLoggedOnInPrelogon(m_user.m_userName, m_user.m_preUsername); }
    bool IsUserJustLoginOrLogoffInPrelogon() const {
        return m_mode.UserJustLoggedOnOrOffInPrelogon(m_user.m_userName, m_user.m_preUsername);
    }
    bool IsInPrelogon() const { return m_mode.InPrelogon(); }
    void SetUserName(const char* userName);
    void SetPreUsername(const char* name);
    void SetPreUsernameRaw(const char* name);
    CKovListener* GetListener() const { return m_listener.load(); }
    void SetListener(CKovListener* listener) { m_listener.store(listener); }
    void SetResponseMsg(const char* message) override;
    void SetGatewayUser(const char* user, int userType) override;
    bool IsExternalNetwork() const { return m_location.External(); }
    bool IsInternalNetwork() const { return m_location.Internal(); }
    void SetHipReportQuitEvent() { m_hostInformation.HoldReports(); }
    void ResetHipReportQuitEvent() { m_hostInformation.ReleaseReports(); }
    static bool IsAuthCookieEmpty(const char* cookie) { return KovCredentialStore::IsAuthCookieEmpty(cookie); }
    void SetMobileId(const char* mobileId) { m_device.SetMobileId(mobileId); }
    void SetJailBroken(const char* jailBroken) { m_device.SetJailBroken(jailBroken); }
    void SetCurrentStage(const char* stage) { m_connectNotes.SetCurrentStage(stage); }
    const char* GetConnectMethod() const;
    CString GetDefaultBrowser(bool flag);
    void RefreshConnTimoutForInternal();
    CString GetDemAgent() const { return m_periphery.m_strDemAgent; }
    CKovTSLog& GetTSLog() { return m_tsLog; }
    CAgentRegConf* GetAgentRegConf() const { return m_configuration.AgentSettings(); }
    CKovGatewayList* GetGatewayList() const { return m_gwList; }
    CKovHipCollect* GetHipCollect() const { return m_hipCollect; }
    int GetManagedStatus() const { return m_hipState.ManagedStatus(); }
    CKovRequestLock& GetRequestLock() { return m_csRequest; }
    KovLogoutOutcomes& GetLogoutOutcomes() { return m_logoutOutcomes; }
    kov_mem_stats* GetMemStats() const { return kov_parse_statistics(); }


    // The service's events and worker thread handles: KovServiceSignals.

    // Body of the worker threads (their own behaviour is built elsewhere).
    static unsigned long NetworkDiscoverThread(void* service);
    static unsigned long HipReportThread(void* service);
    static unsigned long NetworkConnectionMonitorThread(void* service);
    // Notification timer and captive-portal detection; 0 when started or
    // not needed.
    int CreateNotificationTimer();
    int StartCaptivePortalDetection();

protected:
    CKovMSService();

    // Init's steps.
    void ReadInitSettings();
    void CreatePseudoMacAddress();
    int CreateInitEvents();

    // Joins a worker thread and closes its handle, logging while it lingers.
    void JoinAndCloseThread(kov_thread_handle& handle, const char* name, int boundMs);
    // Waits until the running-thread counter is 0; logs when the bound
    // passes and goes on waiting.
    void WaitForThreadCounter(int boundMs);
    // Writes one event-log line of the kind ("Info " / "Error").
    void WriteEventLogLine(bool error, const char* format, va_list args);
    void CloseEventLogFile();
    void FlushEventLog();
    void JoinLifeTimeThreads(int boundMs);
    // The answer to a challenge, URL-encoded, as the password of the login
    // that carries it (under m_csRequest).
    void TakeChallengeAnswer(const KovSecretText& code);
    // Why the agent gave no code for the gateway challenge a login waits
    // for (empty: the user cancelled it); noted before that login is
    // cancelled, forgotten as the next challenge is asked.
    std::mutex m_csChallengeUnanswered;
    std::string m_strChallengeUnanswered;
    // The gateway login's challenge got no code: no challenge state is left
    // for the next login, and the connect's last error names the gateway
    // and why.
    void EndCancelledChallenge(const CKovGateway& gateway);

    // ---- owned objects ----
    CKovGatewayList*& m_gwList = m_gatewayChoice.ListSlot();
    CKovHipCollect*& m_hipCollect = m_hostInformation.Collector();
    KovLogoutOutcomes m_logoutOutcomes;  // of the stop's logouts
    // The portal: its configuration, status, address and region code.
    KovPortal m_portal{[this] { return IsVPNConnected(); }};
    CKovTSLog m_tsLog;
    std::atomic<CKovListener*> m_listener{nullptr};

    // ---- ciphers (keyed with the program's passphrase) ----
    std::unique_ptr<CTranslate> m_translateChannel;

    // ---- locks ----
    std::recursive_mutex m_csGateway;
    std::recursive_mutex m_csAgentSend;

    // DEM settings, captive-portal detection and notification state,
    // worked on by the periphery's parts; the event log; the DEM settings'
    // part.
    KovPeripheryState m_periphery;
    KovEventLog m_eventLog;
    // The connect's stage and its VPN events' error texts.
    KovConnectNotes m_connectNotes;
    KovDemSettings m_dem{m_peripheryHost, m_mode, m_device, m_user, m_periphery, m_location, m_gatewayChoice};

    // The quarantine a portal or gateway reported (block: no connect from
    // an external network), which the enforcer carries out.
    std::atomic<bool> m_bQuarantined{false};
    std::atomic<bool> m_bQuarantineBlock{false};

    // ---- Network discovery road ---------------------------------------------
    // Waits on the events (the quit event among them) like wait_any; a failed
    // wait backs off (up to a second, ending early on quit) and gives -2.
    int WaitForEvents(kovplatform::Event* const* events, size_t count, int timeoutMs) {
        return WaitAny(events, count, timeoutMs);
    }
    KovProxySettings m_proxySettings;  // under m_csDiscoveryTexts
    // disable state, enforcer, FIPS
    std::atomic<bool> m_bFipsStatusSent{false};
public:
    // IKovCertificateHost (CKovMSServiceCertificateHost.cpp).
    void ReportCertificateVerifyFailed() final;
    // Records the time of the last HIP check ("LastHipSendTime").
    void SetLastHipSendTime(int64_t seconds);
    // A tunnel restored by its retry: after more than two hours down, or to
    // a load-balanced gateway, the HIP report goes out again at once.
    // true when it was asked for.
    bool HipAfterTunnelRestored(bool loadBalanced, uint64_t downtimeMs);
public:
    // ==== The agent conversation's state ====================================
    // (the rest is in the bases above)
    using TunnelLocalState = KovTunnelLocalState;
    KovTunnelLocalState m_tunnelLocal;
    // The connection as the agent's control requests steer it: a status
    // reply to skip once, the device's suspend.
    bool m_bStatusReplySkip = false;
    std::atomic<bool> m_bSuspended{false};
    // What the last tunnel creation handed over: the client's tunnel
    // addresses and the gateway's address (IPv4 in network order; IPv6 as
    // 16 bytes), and the client's address text.
    uint32_t m_nTunnelClientIPv4 = 0;
    unsigned char m_tunnelClientIPv6[16] = {};
    unsigned char m_tunnelGatewayAddress[16] = {};
    CString m_strTunnelClientIp;
    // Connection control: the tunnel came up, the reason of the last
    // disconnect, the transparent upgrade asked for once.
    bool m_bTunnelUp = false;
    char m_szDisconnectMsg[256] = {};
    bool m_bTransparentUpgradeDone = false;
    // The product version as CompareClientVersion split it (once), and its
    // last result.
    VersionCache m_versionCache;
    std::unique_ptr<CKovClientCert> m_pScepCert;
    // The SCEP certificate's files (after what it works on).
    KovScepFiles m_scepFiles{m_scep, m_pScepCert, m_certificates, m_credentials, m_mode, *this};
    // The settings and the other values the portal's configuration gives,
    // and what one connect keeps for the next (under the request lock).
    KovPortalIntakeSettings m_portalSettings;
    KovPortalConfigValues m_portalValues;
    KovPortalStage m_portalStage;
};
