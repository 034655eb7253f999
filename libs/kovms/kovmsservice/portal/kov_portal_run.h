#pragma once
// One run of the portal stage: the agent's connect request, the portal's
// pre-login and login, and the configuration retrieval with the agent's
// reply. A run is made for each call into the portal stage and lives on the
// caller's thread; each step is a function that says where the run goes
// next.
//
// What one connect learns and the next run reads (the pre-login's answer,
// the certificate and failure flags, the last login, the cached
// configuration's files and digests) is the KovPortalStage it is given,
// which the run works on under the request lock. The run reaches the
// service's operations through its host, and keeps the user's credentials
// in the credential store it is given.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "CKovRequestLock.h"
#include "CString.h"
#include "kov_agent_notifier.h"
#include "kov_connect_notes.h"
#include "kov_event_log.h"
#include "kov_gateway_choice.h"
#include "kov_login_inputs.h"
#include "kov_network_location.h"
#include "kov_portal.h"
#include "portal/kov_portal_host.h"
#include "portal/kov_portal_services.h"
#include "gateway/kov_discovery_trigger.h"
#include "kov_service_signals.h"
#include "kov_certificate_state.h"
#include "kov_https_transport.h"
#include "kov_proxy_record.h"
#include "kovplatform/secret_text.h"

class CObjDB;
class KovScepEnrolment;
class KovCredentialStore;
class KovConfiguration;
class KovServiceMode;
class KovPortalNotices;
class KovSignInPrompts;
class KovHipState;
struct KovPortalConfigValues;
struct KovPortalIntakeSettings;
struct KovPortalStage;
class KovDeviceIdentity;
class KovUserIdentity;
class KovUserSwitchState;
struct KovServiceSettings;
class IKovCaptivePortalCheck;
class IKovTrafficEnforcer;

class KovPortalRun {
public:
    KovPortalRun(IKovPortalHost& host, const KovPortalServices& services);
    KovPortalRun(const KovPortalRun&) = delete;
    KovPortalRun& operator=(const KovPortalRun&) = delete;
    ~KovPortalRun();

    // A connect's request: the plug-in's own, the pre-logon thread's, or an
    // agent's "portal" or "user_credential" request.
    int ProcessRequest(int socket, const KovLoginInputs& inputs, int source);
    // The pre-logon request's form of the connect (cached-only).
    int ProcessCachedOnly(int socket, std::unique_lock<CKovRequestLock>& lock);
    // One whole portal login and the agent's reply.
    int Retrieve(int socket, int allowCached, int checkUpdate, int normalConnect);
    // The configuration from the portal, else (when allowed) from the cache.
    bool GetConfig(const char* portal, int* challenge, int checkUpdate, int allowCached);
    bool Prelogin(void* session, const char* portal, unsigned char* addressChanged);
    bool Login(void* session, int* challenge, int checkUpdate);
    // The saved user, domain and password become the login's.
    void ApplySavedUserCredential();

    // The portal's address: taken from the text ("host[:port]"), resolved
    // (false when the name does not resolve), and the address a connect goes
    // to chosen from the resolved ones.
    void SetPortalAddress(const char* address);
    bool ResolvePortal();
    void DeterminePortalIP();
    // The cause of the last failed portal exchange, empty when unknown.
    std::string PortalFailureCause();
    // A configuration's text parsed, read and handed to the service to take
    // in (false when it does not parse or holds none).
    bool TakeConfigText(const char* text);
    // The client policy of the configuration in use read and handed to the
    // service (0 when there is no configuration).
    int TakePolicy();
    // The cached configuration of the portal and user becomes the one in use.
    bool RestoreCachedPortalConfig();

private:
    // ---- the connect request ----
    // Which form of the connect the request asks for.
    enum class Form { ReconnectGatewayOnly, SamlError, CheckUpdate, Connect };
    Form ReadRequest();
    void ReadProfileType();
    void ReadPreferredGateway();
    int ReconnectGatewayOnly();
    void ReadCertificateSwitch();
    void ReadCasAndSaml();
    int ReportSamlError();
    int Connect();
    void ReadCacheSwitches();
    void PrepareConnect();
    void AnnounceGraceCountDown();
    void ClearLoginCredentials();
    void ReadHomeAndDomain();
    void ReadLoginUser();
    void ReadPasswords();
    void ReadSavedCredential();
    void ReadDevice();
    void ReadProxy();
    void ReadCertificateChoice();
    void SetLoginCredentials();
    void ReadGatewayChoice();

    // ---- the pre-login ----
    // false when the pre-login is skipped (a SAML or CAS answer came).
    bool PreloginNeeded();
    void CheckPortalCertificate();
    // The pre-login's answer, or null.
    char* SendPrelogin(void* session, const char* portal);
    bool ReadPreloginAnswer(const char* portal, const std::string& raw, unsigned char* addressChanged);
    void ReadPreloginFailure(CObjDB& document, const char* status);
    void ReadSamlAndAuthLabels(CObjDB& document);
    // false when a Kerberos failure ends the connect.
    bool ReadKerberos(CObjDB& document);
    void ReadConnectedIp(CObjDB& document, unsigned char* addressChanged);
    void TakeCertificateUser(const std::string& ccUser);

    // ---- the login ----
    // false when a SAML or CAS login cannot go on without the agent.
    bool SamlOrCasCanGoOn();
    void ChooseLoginCredential(int checkUpdate);
    // false when there is nothing to log in with.
    bool CredentialPresent();
    std::string BuildLoginBody();
    char* SendLogin(void* session, std::string& body);
    // One request to the portal under its host name, at target: the answer
    // (free with delete[]) or null; status (may be null) set to the failure.
    char* SendToPortal(void* session, const char* host, const char* target, uint16_t port, const char* path,
                       std::string_view body, bool strict, int* status);
    bool ReadLoginAnswer(char* answer, int* challenge);
    bool ReadConfigAnswer(const std::string& text);
    // The cached configuration in place of the "digest matched" answer;
    // false when the cache cannot stand in.
    bool TakeCachedConfig(const std::string& text, std::string& configText);
    void TakeConfig();
    void TakeScepCertificate();
    // The SCEP enrolment over the run's services.
    KovScepEnrolment ScepEnrolment();
    void ReadChallenge(const std::string& text, int* challenge);

    // ---- the retrieval ----
    void ResetLoginFlags();
    bool ObtainConfig(const char* portal, int* challenge, int checkUpdate);
    // false when the run ends at once with failure; obtained may turn false.
    bool CheckObtainedConfig(const char* portal, bool& obtained, int checkUpdate);
    bool FallBack(const char* portal, bool obtained, int* challenge, int checkUpdate, int allowCached);
    void ReportUnreachable(int* challenge, uint64_t start);
    int RetrievalSucceeded(std::unique_lock<CKovRequestLock>& lock);
    int RetrievalFailed();
    // The tunnel decision after a user switch: rename the tunnel while the
    // grace period lasts, else disconnect it.
    void RenameAfterUserSwitch(bool digestChanged);

    IKovPortalHost& serviceHost_;
    // What the run was given, for the runs it starts in turn.
    const KovPortalServices services_;
    IKovAgentNotifier& agent_;
    KovEventLog& eventLog_;
    KovConnectNotes& connectNotes_;
    IKovHttpsTransport& transport_;
    KovCertificateState& certificates_;
    KovProxyRecord& proxyRecord_;
    KovPortalAddress& address_;  // the portal's
    // The settings and values the portal's configuration gave, and what one
    // connect keeps for the next.
    KovPortalIntakeSettings& portalSettings_;
    KovPortalConfigValues& portalValues_;
    KovPortalStage& stage_;
    // The device and the user the run logs in for.
    KovDeviceIdentity& device_;
    KovUserIdentity& userIdentity_;
    // The service's plain state the run reads and writes, from its host.
    KovCredentialStore& credentials_;
    KovPortal& sharedPortal_;  // its configuration, status and region code
    KovSignInPrompts& signIn_;  // the portal's prompt, SAML or CAS login, certificate user
    KovPortalNotices& portalNotices_;  // what the agent's replies report about the portal
    KovServiceSignals& signals_;
    KovDiscoveryTrigger& discovery_;
    KovDiscoveryState& discoveryState_;
    KovHipState& hipState_;
    // How the service runs, what it started with and the configuration in use.
    KovServiceMode& mode_;
    const KovServiceSettings& settings_;
    KovConfiguration& configuration_;
    // Where the device is and which gateway it uses (the run sets the
    // preferred gateway the request names).
    KovNetworkLocation& location_;
    KovGatewayChoice& choice_;
    // The enforcer a new configuration sets up, and the captive-portal
    // detection a pre-login starts and ends.
    IKovTrafficEnforcer& enforcer_;
    IKovCaptivePortalCheck& captivePortalCheck_;
    // The last user switch: the run reads and sets its switch-off notice.
    KovUserSwitchState& userSwitch_;

    // The request being read.
    int socket_ = 0;
    const KovLoginInputs* in_ = nullptr;
    int source_ = 0;
    bool checkUpdate_ = false;
    char loginDomain_[256] = {};
    char loginUser_[256] = {};
    const char* samlUser_ = nullptr;
    const char* user_ = nullptr;
    KovSecretText password_;

    // The pre-login.
    CString host_;
    CString ipv4_;
    CString ipv6_;
    uint16_t port_ = 443;

    // The login.
    std::string loginUserName_;
    KovSecretText loginPassword_;
    KovSecretText userAuthCookie_;      // URL-encoded
    KovSecretText prelogonAuthCookie_;  // URL-encoded
    CString configDigest_;

    // The retrieval.
    int allowCached_ = 0;
    int normalConnect_ = 0;
    bool refresh_ = false;
    int challenge_ = 0;
    CString portal_;
    CString savedState_;
};
