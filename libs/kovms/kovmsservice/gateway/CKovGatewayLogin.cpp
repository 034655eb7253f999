// The gateway login: the pre-login that tells how the gateway wants to
// authenticate, the login rounds (saved, portal or prompted credential,
// challenges, the reconnect page) and the login answer's handling.
//
// The whole exchange runs on the caller's thread. Every request goes
// through the service's HTTPS transport, which also reads the answer's
// private header into this gateway's flags.
#include "gateway/CKovGateway.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

#include "tunnel/CControlManager.h"
#include "config/CKovCfgGateway.h"
#include "gateway/CKovGatewayList.h"
#include "gateway/CKovGatewayPreloginAnswer.h"
#include "gateway/kov_gateway_record_host.h"
#include "gateway/kov_traffic_enforcer.h"
#include "kov_certificate_state.h"
#include "kov_https_session.h"
#include "config/CKovPortalCfg.h"
#include "kov_sign_in_prompts.h"
#include "kov_captive_portal_check.h"
#include "kov_credential_store.h"
#include "kov_cred_text.h"
#include "gateway/kov_discovery_state.h"
#include "gateway/kov_gateway_clock.h"
#include "kov_log.h"
#include "kov_secret_mask.h"
#include "kov_server_msg.h"
#include "kov_connect_causes.h"
#include "kov_form_fields.h"
#include "kov_gateway_text.h"
#include "kov_init_settings.h"
#include "kov_login_form.h"
#include "kov_prelogin_form.h"
#include "kov_util.h"
#include "kovplatform/printable_text.h"
#include "kov_text.h"
#include "gateway/kov_gateway_login_support.h"
#include "kov_user_identity.h"
#include "kov_device_identity.h"
#include "gateway/kov_default_browser.h"

namespace {

// Null stands for the system time; kov_gateway_now reads it on each call.
kov_gateway_clock_fn g_clock = nullptr;

// How often one login may start again at the pre-login (a SCEP retry, a
// changed address of a SAML gateway, an answer without a JNLP document).
constexpr int kMaxPreloginRestarts = 3;
// A safety bound on the login rounds of one pre-login (each challenge,
// prompt or credential switch is a round; the user ends them by cancelling).
constexpr int kMaxLoginRounds = 32;
// The prompts a gateway that refuses the credentials gets; when it refuses
// the last answer too, the login fails and says so.
constexpr int kCredentialPromptAttempts = 3;
// Seconds between two region changes that start a new discovery.
constexpr int64_t kRegionChangeInterval = 1800;

constexpr const char kNetworkError[] =
    "The network connection is unreachable or the gateway is unresponsive. Check the network connection and "
    "reconnect.";
constexpr const char kCertError[] =
    "Could not verify the server certificate of the gateway. If the issue persists, contact your administrator.";
constexpr const char kClientCertRequired[] =
    "A valid client certificate is required for authentication. If the issue persists, contact your administrator.";
// Looked for anywhere in a login answer; HandleAnswer tests it first, before it looks for a
// reconnect page or a login document.
constexpr const char kChallengeMarker[] = "var respStatus = \"Challenge\"";
// A login answer with this tag is no login document yet: HandleAnswer posts to the reconnect page
// and goes on with that answer instead.
constexpr const char kReconnectMarker[] = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" />";
constexpr const char kNotFoundPage[] = "<HTML><HEAD><TITLE>Document Error: Not Found</TITLE></HEAD>";
// A gateway user with exactly this text counts as no user at all in PromptWanted, so the agent is
// asked.
constexpr const char kEmptyUser[] = "___empty_username___";

// An answer of the transport (delete[]), wiped and freed when it goes.
struct Answer {
    // Owned: it must come from new[] and end with a zero, because Reset wipes it as a string and
    // frees it with delete[].
    char* text = nullptr;
    Answer() = default;
    ~Answer() { Reset(); }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    // Takes over next and wipes and frees what was held. Do not pass the pointer already held: it
    // would be freed and then kept.
    void Reset(char* next = nullptr) {
        if (text) {
            kov_wipe_string(text);
            delete[] text;
        }
        text = next;
    }
};

std::string client_os() {
    CControlManager* manager = CControlManager::GetInstance();
    return manager ? std::string(manager->GetClientOs().c_str()) : std::string("WindowsUWP");
}

// Where a login round goes next.
enum class Step { Login, Fail, Succeed, Restart };

// One login of one gateway, as a small state machine. Run goes through Prelogin, which probes the
// gateway, checks its certificate and learns how it authenticates, and then Login, which repeats
// rounds until HandleAnswer gives something other than Step::Login. The flags below carry what one
// round learned into the next. The object keeps references to the gateway and its host, so both
// must outlive it.
class LoginRun {
public:
    // Dereferences the gateway's host, so the caller must have checked it for null, as
    // RetrieveGatewayInfo does. The host reference is also declared before the two members that
    // are built from it; keep that order.
    LoginRun(CKovGateway& gateway, void* session, bool relogin, bool useIpv6)
        : gw_(gateway),
          host_(*gateway.m_host),
          signIn_(host_.SignIn()),
          credentials_(host_.Credentials()),
          session_(session),
          relogin_(relogin),
          useIpv6_(useIpv6) {}

    bool Run();
    // Clears what the rounds chose, but leaves the count of refused prompts, the restart count and
    // the rename state. A login that restarts therefore gets no fresh set of prompts.
    void ResetRounds() {
        promptNeeded_ = credentialCollected_ = savedCredentialUsed_ = portalCredentialUsed_ = false;
        portalRetry_ = challenge_ = deferredSaml_ = twoFaWithCookie_ = userPrompted_ = false;
    }
    // Both values are read before RetrieveGatewayInfo clears the service's rename flag; the run
    // works with these copies and not with the service's current state.
    void SetRenameState(bool preserved, bool renameFailed) {
        preserved_ = preserved;
        renameFailed_ = renameFailed;
    }

private:
    Step Prelogin();
    void Probe(int state);
    void TakePreloginAnswer(const CKovGatewayPreloginAnswer& resp);
    Step Login();
    Step PreloginPasswordGateway(const CKovGatewayPreloginAnswer& answer);
    Step PreloginSamlGateway(const CKovGatewayPreloginAnswer& answer, bool success);
    // true when a new discovery was asked for (the login ends).
    bool Region(const CKovGatewayPreloginAnswer& answer);
    bool ChooseServer();
    bool CertificateAccepted();
    void ShowError(const char* message, const char* reason);
    // The gateway answered, but not with what the step needs: the session's
    // last error names the cause, the gateway keeps the reason.
    void MalformedAnswer(const std::string& cause, const char* reason);
    // The gateway's certificate was refused: the connect ends naming its
    // fault where the probe found one (its dates), else that it did not verify.
    void CertificateError(const char* reason);
    // The SAML or CAS login the agent just did: its status, cookie and token.
    void TakeSamlAnswer() {
        gw_.m_saml.authStatus = signIn_.PortalSaml().authStatus;
        gw_.m_saml.preloginCookie = signIn_.PortalSaml().preloginCookie;
        if (!credentials_.m_strGatewayToken.empty())
            gw_.m_strToken = credentials_.m_strGatewayToken.c_str();
    }
    // The gateway's pre-login asked for a SAML or CAS sign-in: its logins
    // go with the sign-in's result or the portal's cookie, never with a
    // stored password.
    bool SignInGateway() const { return gw_.IsSamlAuth() || gw_.IsCasAuth(); }
    std::string CookieUser() const;
    bool PortalCookieExists(const std::string& user);
    std::string BuildLoginBody(const std::string& password, bool cookieRelogin);
    // The "user" field: domain\user or the user, encoded.
    std::string LoginUserField() const;
    void HandOverGatewayUser();
    // The user the service holds (or the certificate's user) into the gateway.
    void CopyServiceUser();
    // Whether this round asks the user for a credential.
    bool PromptWanted(bool cookieExists, bool portalCookie, bool notToSend, bool prelogon, int state);
    // Asks the agent for a credential; true when the user cancelled.
    bool PromptCanceled(int round, int state);
    // The password this round sends (none for 2FA with a cookie).
    void TakePassword(KovSecretText& password);
    void SendLogin(const KovSecretText& body, Answer& answer);
    // One exchange with the gateway under its name, at urlHost: the answer
    // or null (certificateRefused_ then tells whether the gateway's
    // certificate was refused).
    // clientCertRequested (when given): the server asked for a client
    // certificate that the client had none to give.
    char* Send(const char* urlHost, const char* path, std::string_view body, bool strict,
               unsigned char* clientCertRequested = nullptr);
    // The answer handling after a round: Login runs another round.
    Step HandleAnswer(Answer& answer);
    Step CredentialFailure();

    CKovGateway& gw_;
    IKovGatewayRecordHost& host_;
    KovSignInPrompts& signIn_;           // the gateway prompt's texts, the portal's SAML login
    KovCredentialStore& credentials_;  // the agent's answer, the gateway's token, the password change
    void* session_;
    bool relogin_;
    // Starts as the caller's choice, but Probe may replace it after the gateway's own certificate
    // check has settled the address family.
    bool useIpv6_;
    // Set by ChooseServer, and used by Send as the host name of each request, even when the
    // connection itself goes to another address.
    std::string server_;
    int restarts_ = 0;
    unsigned char certificateRefused_ = 0;  // the last exchange's, see Send

    // Kept across the login rounds of one login.
    bool promptNeeded_ = false;
    // Set as soon as the agent is asked. It keeps PromptWanted from asking again for the settings'
    // sake, but not when the user is missing or unusable.
    bool credentialCollected_ = false;
    bool savedCredentialUsed_ = false;
    bool portalCredentialUsed_ = false;
    bool portalRetry_ = false;
    bool challenge_ = false;      // the next round sends the agent's answer
    bool deferredSaml_ = false;   // the SAML prompt waits for a failed login
    bool twoFaWithCookie_ = false;
    bool userPrompted_ = false;   // the agent gave a new credential after a failure
    int refusedPrompts_ = 0;      // prompts after a refused credential, in this login
    bool preserved_ = false;
    bool renameFailed_ = false;
};

// Keeps a reason that is already noted, since the first one, such as the probe's DNS failure, is
// closer to the cause. The message to the client still gets the reason passed in.
void LoginRun::ShowError(const char* message, const char* reason) {
    if (gw_.m_strLastError.IsEmpty())
        gw_.m_strLastError = reason;
    gw_.ShowGatewayErrorOnClient(message, 0, reason);
}

void LoginRun::CertificateError(const char* reason) {
    // Outside its dates: the fault is named, as the portal's question names it.
    if (gw_.m_nCertDateFault != 0) {
        // The sign of the date fault picks the wording: the second argument is true for a fault
        // above zero and false for one below.
        MalformedAnswer(kov_cause_gateway_certificate_dates(gw_.GetHost(), gw_.m_nCertDateFault > 0), reason);
        return;
    }
    ShowError(kCertError, reason);
}

// Unlike ShowError, it overwrites the gateway's last error, and it hands the cause to the agent as
// the session's last error.
void LoginRun::MalformedAnswer(const std::string& cause, const char* reason) {
    gw_.m_strLastError = reason;
    KOV_ERROR("%s\n", cause.c_str());
    host_.AgentNotifier().SetLastError(cause.c_str(), 0, gw_.GetHost(), nullptr);
}

// A gateway configured by name is reached by that name. Otherwise IPv6 is taken when it is in use
// or the IPv4 address is mapped, and IPv4 when no IPv6 address is there. Fails when the chosen
// text is empty, before any request is made.
bool LoginRun::ChooseServer() {
    const char* server = nullptr;
    if (gw_.m_bHostIsName) {
        server = gw_.m_pszServerName;
    } else {
        const char* v6 = gw_.m_pszIPv6Address;
        // A pair of brackets with nothing between them is an empty IPv6 address and counts as
        // none, so the IPv4 address is used.
        bool noV6 = is_empty(v6) || std::strcmp(v6, "[]") == 0;
        if ((!gw_.m_bIpv4MappedIpv6 && !gw_.m_bUseIpv6) || noV6)
            server = gw_.m_pszIPv4Address;
        else
            server = v6;
    }
    if (is_empty(server)) {
        KOV_ERROR("pwszServer is NULL for gateway %s\n", gw_.GetHost());
        return false;
    }
    server_ = server;
    return true;
}

// Accepts a gateway already marked as verified, or flags that show a matching name and no failed
// connection. On refusal it tells the user whether the connection or the certificate was at fault.
bool LoginRun::CertificateAccepted() {
    if (gw_.IsServerCertVerified()) {
        KOV_DEBUG("Server cert is verified for gateway %s\n", gw_.GetHost());
        return true;
    }
    // In FIPS mode both bits must be set: a matching name without the compliance bit is refused.
    // Outside it, the matching name is enough.
    const uint32_t needed =
        KOV_GW_CERT_NAME_MATCHES | (host_.Mode().FipsCcActive() ? uint32_t{KOV_GW_CERT_FIPS_COMPLIANT} : 0u);
    if ((gw_.m_nCertFlags & KOV_GW_CERT_CONNECT_FAILED) == 0 && (gw_.m_nCertFlags & needed) == needed)
        return true;
    if (gw_.m_bConnectFailed) {
        KOV_ERROR("Failed to connect to gateway %s.\n", gw_.GetHost());
        ShowError(kNetworkError, "Connection failed");
    } else {
        KOV_ERROR("Failed to verify server certificate of gateway %s.\n", gw_.GetHost());
        CertificateError("Server cert name check failed");
    }
    return false;
}

// Turns the steps into one result: true for Succeed, false for Fail. Restart goes back to the
// pre-login, since the certificate, the address or the gateway's answer may have changed by then.
bool LoginRun::Run() {
    for (;;) {
        Step step = Prelogin();
        if (step == Step::Login)
            step = Login();
        if (step != Step::Restart)
            return step == Step::Succeed;
        // Counted before it is compared, so with a limit of 3 the first exchange and three
        // restarts run; the fourth request to restart makes the count 4 and ends the login.
        if (++restarts_ > kMaxPreloginRestarts) {
            KOV_ERROR("Gateway %s: the login started again %d times; giving up.\n", gw_.GetHost(), kMaxPreloginRestarts);
            return false;
        }
        // A new exchange chooses its credential afresh.
        ResetRounds();
    }
}

// Probe: the certificate and reachability, once per gateway.
void LoginRun::Probe(int state) {
    // A manually chosen gateway is probed each time. For the others, the flags and last address of
    // the earlier probe stand, and CertificateAccepted judges by those.
    if (gw_.m_bProbed && state != 1) {
        KOV_DEBUG("Gateway %s was probed already\n", gw_.GetHost());
    } else {
        gw_.m_bProbed = 1;
        CKovGatewayList* list = host_.GatewayChoice().List();
        // With a single external gateway there is nothing to choose between, so it gets the
        // gateway's own full check, as a manually chosen one does.
        const bool onlyExternal = host_.Location().External() && list && list->GetExternalCount() == 1;
        if (state != 1 && !onlyExternal) {
            const char* address = useIpv6_ ? gw_.m_szRemoteHostV6 : gw_.m_pszRemoteHost;
            // The name the certificate is checked against: the server name for a gateway
            // configured by name, else the very address that is connected to.
            const char* expected = gw_.m_bHostIsName && gw_.m_pszServerName ? gw_.m_pszServerName : address;
            ProxyParams proxy{};
            const bool viaProxy = gw_.GetProxy(proxy);
            int error = 0;
            gw_.m_nCertFlags = kov_gw_take_cert_dates(
                host_.HttpsTransport().CheckServerCert(address, expected, gw_.m_nPort, 0, viaProxy ? &proxy : nullptr,
                                                       nullptr, &error),
                gw_.m_nCertDateFault);
            kov_wipe_bytes(&proxy, sizeof proxy);
            // Noted for ShowError, which keeps it as the first reason. For example, -3 gives the
            // time-out text, and a value not listed, such as -7, gives the general TCP failure.
            // Zero leaves the last error alone.
            if (error != 0)
                gw_.m_strLastError = error == -4   ? "Server is not reachable"
                                     : error == -3 ? "TCP connection timed-out"
                                     : error == -2 ? "DNS resolve failed"
                                                   : "TCP connection failed";
        } else {
            gw_.GatewayCheckServerCert();
            // Read again, because the check just made may have changed the address family the
            // gateway uses.
            useIpv6_ = gw_.m_bUseIpv6 != 0;
        }
    }
}

// What the pre-login answer tells of the login to come.
void LoginRun::TakePreloginAnswer(const CKovGatewayPreloginAnswer& resp) {
    // The service's setting is only the default; an answer that names the value decides. "Yes" or
    // "TRUE" turns it on whatever the case of the letters, and other text, such as "no", turns it
    // off.
    gw_.m_bAuthApi = host_.Settings().GetInitSettings().rsaAuthApi ? 1 : 0;
    if (const char* api = resp.Text("auth-api")) {
        gw_.m_bAuthApi = (strcasecmp(api, "yes") == 0 || strcasecmp(api, "true") == 0) ? 1 : 0;
        KOV_DEBUG("auth-api is %s in prelogin response\n", for_log(api, 16).c_str());
    }
    KOV_DUMP("m_bAuthApi is %s\n", gw_.m_bAuthApi ? "true" : "false");
    const char* userLabel = resp.GetUsernameLabel();
    const char* passLabel = resp.GetPasswordLabel();
    // Here and below, a value missing from the answer is stored as empty text, so that nothing of
    // an earlier pre-login stays in the gateway.
    gw_.m_strUsernameLabel = userLabel ? userLabel : "";
    gw_.m_strPasswordLabel = passLabel ? passLabel : "";
    gw_.m_saml.authStatus = resp.GetSamlAuthStatus();
    const char* cookie = resp.GetPreloginCookie();
    gw_.m_saml.preloginCookie = cookie ? cookie : "";
    const char* requestId = resp.GetSamlRequestId();
    gw_.m_saml.requestId = requestId ? requestId : "";
    const char* defaultBrowser = resp.Text("saml-default-browser");
    gw_.m_saml.defaultBrowser = defaultBrowser ? defaultBrowser : "";
    gw_.m_saml.casAuth = resp.GetCasAuth();
}

// Leads to Login by three short ways: a SAML sign-in to resume, a waiting manual challenge, or a
// gateway that has no pre-login page. Otherwise the parsed answer decides, in
// PreloginPasswordGateway or PreloginSamlGateway.
Step LoginRun::Prelogin() {
    const bool prelogon = host_.Mode().InPrelogon();
    const KovGatewayLoginSettings settings = host_.GatewayLoginSettings();
    // Takes both the login setting and a configuration text of exactly "yes"; without an entry the
    // text is "no".
    const bool supported = settings.defaultBrowser && host_.ConfigurationText("default-browser", "no") == "yes";
    KovPreloginForm form;
    form.hostId = host_.DeviceIdentity().GetHostId().c_str();
    form.clientOs = client_os();
    form.osVersion = host_.DeviceIdentity().GetOsVersion();
    const CString browser = kov_default_browser(supported);
    form.defaultBrowser = browser.c_str();
    form.prelogon = prelogon;
    const std::string body = kov_form_join(kov_prelogin_fields(form));
    KOV_DEBUG("CKovGateway::RetrieveGatewayInfo portal default-browser value is %d, support %s \n",
              settings.defaultBrowser ? 1 : 0, supported ? "yes" : "no");
    KOV_DEBUG("----Gateway Pre-login starts----\n");
    host_.ConnectNotes().SetCurrentStage("Gateway pre-login");
    // Emptied for each pre-login, since ShowError keeps the first reason it finds and would
    // otherwise report that of an earlier attempt.
    gw_.m_strLastError.Empty();

    // The SAML and CAS state read here is still that of the previous pre-login. Such a sign-in, or
    // a waiting challenge, continues an exchange already begun, so it keeps the connected address;
    // other logins start without it.
    const bool manualChallenge = credentials_.IsManualGatewayChallenge();
    if (manualChallenge || gw_.IsSamlAuth() || gw_.m_saml.casAuth == "yes")
        KOV_DEBUG("Do not reset UseConnectedIP for %s\n",
                  manualChallenge ? "manual gateway" : (gw_.IsSamlAuth() ? "saml" : "cas"));
    else
        gw_.m_bUseConnectedIP = 0;

    const int state = host_.GatewayChoice().ManualState();
    // Must come before ChooseServer and CertificateAccepted: it fills the certificate flags and
    // may change the address family they work with.
    Probe(state);
    if (!ChooseServer())
        return Step::Fail;
    if (!CertificateAccepted())
        return Step::Fail;

    KOV_DEBUG(
        "m_msp->GetGwSamlAuthStatus() %d, m_msp->IsUserJustLoginInPrelogon() %d, "
        "m_msp->IsPrelogonRenameAuthFail() %d\n",
        signIn_.PortalSaml().authStatus, host_.Mode().UserJustLoggedOnInPrelogon(host_.UserIdentity().GetUserName(), host_.UserIdentity().GetPreUsername()) ? 1 : 0, renameFailed_ ? 1 : 0);
    // The agent has already signed in through the portal, so that result is taken and no pre-login
    // is sent. This holds only for a manually chosen gateway, a user who just logged on in
    // pre-logon, a preserved tunnel or the RDP grace period.
    if (signIn_.PortalSaml().authStatus == 1 &&
        (state == 1 || host_.Mode().UserJustLoggedOnInPrelogon(host_.UserIdentity().GetUserName(), host_.UserIdentity().GetPreUsername()) || preserved_ || host_.InRdpGracePeriod())) {
        KOV_DEBUG("Resume saml login for manul gateway or tunnel rename\n");
        gw_.m_saml.authStatus = 1;
        gw_.m_saml.preloginCookie = signIn_.PortalSaml().preloginCookie;
        if (!credentials_.m_strGatewayToken.empty())
            gw_.m_strToken = credentials_.m_strGatewayToken.c_str();
        // The sign-in's result serves one login: with the status put back, the next pre-login does
        // not resume the same one.
        signIn_.PortalSaml().authStatus = KOV_SAML_NOT_SAML;
        // Also makes LoginUserField send the domain with the user, even when single sign-on is in
        // use.
        gw_.m_bSkipDetermineUser = 1;
        return Step::Login;
    }
    // The user's answer to the challenge is waiting in the credential store; TakePassword picks it
    // up in the first login round.
    if (manualChallenge) {
        KOV_DEBUG("Skip gateway pre-login\n");
        return Step::Login;
    }

    // Serves only the log line below; the pre-login request itself goes to the server chosen
    // above.
    const char* connected = gw_.m_bUseConnectedIP ? (gw_.m_bUseIpv6 ? gw_.m_pszIPv6Address : gw_.m_pszIPv4Address)
                                                  : nullptr;
    // A token of an earlier sign-in must not go along with this login; TakeSamlAnswer stores a new
    // one if the sign-in gives it.
    gw_.m_strToken.Wipe();
    KOV_DEBUG("IsCasAuth() %d, IsSamlAuth() %d, IsManualGatewayChallenge() %d, pwszConnectedIP %s\n",
              gw_.IsCasAuth() ? 1 : 0, gw_.IsSamlAuth() ? 1 : 0, manualChallenge ? 1 : 0,
              connected ? "not null" : "null");
    // The request is strict exactly when the probe did not verify the certificate chain.
    const unsigned char verify = (gw_.m_nCertFlags & KOV_GW_CERT_CHAIN_VERIFIED) ? 0 : 1;
    Answer answer;
    unsigned char clientCertRequested = 0;
    answer.Reset(Send(server_.c_str(), "/ssl-vpn/prelogin.esp", body, verify != 0, &clientCertRequested));
    KOV_DEBUG("Prelogin to gateway %s %s %s ipv6\n", server_.c_str(), gw_.GetHost(), useIpv6_ ? "with" : "without");
    if (clientCertRequested) {
        // The pre-login goes without a client certificate; the user hears
        // that one was wanted, not that the network failed.
        KOV_ERROR("pre-logon mode should not raise certificate request\n");
        ShowError(kClientCertRequired, "Client cert not found");
        return Step::Fail;
    }
    if (!answer.text) {
        // The check before the request found a certificate, but the request
        // refuses one that no trusted CA verifies and the user did not
        // accept: then the certificate is the cause, not the network.
        if (gw_.m_nCertFlags != 0 && !certificateRefused_)
            ShowError(kNetworkError, "Connection failed");
        else
            CertificateError("Server cert verification failed");
        KOV_DEBUG("Failed to pre-login to the gateway %s\n", gw_.GetHost());
        return Step::Fail;
    }
    // Looks at the raw answer before XML is required of it, since a captive portal answers with a
    // page of its own, which would end the login below.
    host_.CaptivePortalCheck().CheckPreLoginResponse(answer.text);
    // An answer came over a verified (or this connect's accepted) certificate.
    gw_.m_nCertFlags = host_.Mode().FipsCcActive() ? 7 : 3;
    // Such a gateway still takes a login. No labels or sign-in details come from this answer, so
    // the gateway keeps those it had.
    if (std::strstr(answer.text, kNotFoundPage)) {
        KOV_DEBUG("Gateway %s is 4.0, does not support pre-login.\n", gw_.GetHost());
        return Step::Login;
    }
    if (kov_log_enabled(KOV_LEVEL_DUMP))
        KOV_DUMP("pre-login pszXmlConfig is \n%s\n", for_log(answer.text).c_str());
    if (!kov_is_xml_text(answer.text)) {
        KOV_DEBUG("Pre-login response is not XML. Message: %s\n", for_log(answer.text, 100).c_str());
        MalformedAnswer(kov_cause_gateway_prelogin_malformed(gw_.GetHost()), "Invalid prelogin response");
        return Step::Fail;
    }
    CKovGatewayPreloginAnswer resp;
    if (resp.ParseResponse(answer.text) != 0) {
        KOV_ERROR("failed to parse response for pre-login. Message: %s\n", for_log(answer.text, 100).c_str());
        MalformedAnswer(kov_cause_gateway_prelogin_malformed(gw_.GetHost()), "Invalid prelogin response");
        return Step::Fail;
    }
    const char* statusText = resp.GetStatus();
    KOV_DEBUG("Pre-login response is %s\n", for_log(statusText, 64).c_str());
    if (host_.Mode().AdvancedInternalHostDetection()) {
        KOV_DEBUG("Set network ready to internal network for advanced IHD\n");
        host_.DiscoveryTrigger().Complete();
    }
    // Needed before the gateway kind is handled: PreloginSamlGateway and each login round send the
    // user back to the portal by this flag.
    gw_.m_bFallBackToPortalAuth = resp.IsFallBackToPortalAuth() ? 1 : 0;
    KOV_DEBUG("Force fall back portal is %d\n", gw_.m_bFallBackToPortalAuth);

    // Fail here means that a new discovery was asked for, which may choose another gateway; no
    // error is shown for it.
    if (Region(resp))
        return Step::Fail;

    TakePreloginAnswer(resp);
    const bool success = resp.IsSuccess();
    // TakePreloginAnswer must have run, as it stores the answer's sign-in details. In pre-logon, a
    // SAML or CAS gateway also goes the password way, which asks the agent for nothing.
    if ((!gw_.IsCasAuth() && !gw_.IsSamlAuth()) || prelogon)
        return PreloginPasswordGateway(resp);
    return PreloginSamlGateway(resp, success);
}

// Compares the gateway's region with the portal's. A difference is stored in the portal and the
// gateway priorities are worked out again, but a discovery starts only for an automatic choice and
// when the last change is long enough ago.
bool LoginRun::Region(const CKovGatewayPreloginAnswer& answer) {
    if (host_.AgentNotifier().IsVPNConnected()) {
        KOV_DEBUG("REGION-PRIO, tunnel is on, ignore any region code now\n");
        return false;
    }
    if (host_.Location().Internal()) {
        KOV_DEBUG("REGION-PRIO, internal network, ignore any region code now\n");
        return false;
    }
    const char* region = answer.Text("region");
    gw_.m_strRegion = region ? region : "";
    KOV_DEBUG("REGION-PRIO, gateway region code is %s\n", for_log(gw_.m_strRegion.c_str(), 64).c_str());
    if (gw_.m_strRegion.IsEmpty()) {
        KOV_DUMP("REGION-PRIO, gateway region is empty, so we ignore the re-discover checking\n");
        return false;
    }
    CString portalRegion = host_.Portal().RegionCode();
    if (portalRegion.IsEmpty()) {
        KOV_DUMP("REGION-PRIO, portal region is empty, so we ignore the re-discover checking\n");
        return false;
    }
    if (portalRegion == gw_.m_strRegion.c_str()) {
        KOV_DEBUG("REGION-PRIO, portal and gateway have same region code!\n");
        return false;
    }
    const int64_t now = kov_gateway_now();
    // The interval must be exceeded: with the last change at second 10000, a new region at 11800
    // is still too soon, and one at 11801 starts a discovery.
    bool rediscover = false;
    if (host_.GatewayChoice().ManualState() == 1 || gw_.IsPreferredGateway()) {
        KOV_DEBUG("REGION-PRIO, manual select gateway or preferred gateway, so we ignore the re-discover checking\n");
    } else if (now - host_.Portal().RegionChangeTime() > kRegionChangeInterval) {
        KOV_DEBUG("REGION-PRIO, save region code from gateway, gateway region code is %s, portal region code is %s\n",
                  for_log(gw_.m_strRegion.c_str(), 64).c_str(), for_log(portalRegion.c_str(), 64).c_str());
        rediscover = true;
    } else {
        KOV_DEBUG("REGION-PRIO, too short for a region code change, do not issue network rediscover event\n");
    }
    // Stored in all three cases, also when the change came too soon, so each change of region
    // starts the interval anew.
    host_.Portal().SetRegionCode(gw_.m_strRegion.c_str());
    host_.Portal().SetRegionChangeTime(now);
    // The new region must be stored before this, and the priorities must be settled before the
    // discovery below is asked for.
    if (CKovGatewayList* list = host_.GatewayChoice().List())
        list->ReparsePriority(host_.Portal().Config().get());
    if (rediscover) {
        KOV_DEBUG("REGION-PRIO, set network discover event now\n");
        host_.DiscoveryTrigger().Wanted();
    }
    return rediscover;
}

// Handles the Kerberos status first and then the answer's own status. A failed pre-login does not
// by itself end the login: only the missing client certificate does, and other messages go on to
// the login rounds.
Step LoginRun::PreloginPasswordGateway(const CKovGatewayPreloginAnswer& answer) {
    // Tells only that the answer carries a Kerberos status; whether Kerberos succeeded is asked
    // separately below.
    gw_.m_bKerberos = answer.HasKrbAuthStatus() ? 1 : 0;
    if (!gw_.m_bKerberos) {
        if (!gw_.RetrieveConnectedIP(answer.Text("connected-ip")))
            return Step::Fail;
    } else if (!answer.IsKrbAuthSuccess()) {
        KOV_ERROR("kerberos, gateway kerberos prelogin failed\n");
        // Without this setting a failed Kerberos sign-in goes on, and the login rounds use another
        // credential.
        if (host_.GatewayLoginSettings().stopOnKerberosFail) {
            KOV_DEBUG("kerberos, fallback not set,  we stop now\n");
            ShowError("Could not authenticate. If the issue persists, contact your administrator.",
                      "Kerberos authentication failed");
            return Step::Fail;
        }
        KOV_DEBUG("kerberos, fallback set, we need to continue\n");
    }
    // The details of a successful answer must also be usable: if ProcessResp cannot take them, the
    // login ends.
    if (answer.IsSuccess())
        return gw_.ProcessResp(answer) ? Step::Login : Step::Fail;

    KOV_DEBUG("prelogin status is %s\n", for_log(answer.GetStatus(), 64).c_str());
    const char* message = answer.GetMsg();
    if (!message) {
        KOV_DEBUG("cannot parse %s from pre-login response.\n", "msg");
        return Step::Login;
    }
    KOV_ERROR("pre-login error message: %s\n", for_log(message, 1024).c_str());
    // The whole text must match. A message worded otherwise, even about certificates, leads to the
    // login rounds.
    if (std::strcmp(message, "Valid client certificate is required") != 0)
        return Step::Login;
    if (host_.Certificates().ScepCertificateUsed()) {
        // The first refusal of an enrolled certificate notes the retry, enrols again and starts
        // over at the pre-login; when the retry was noted before, the login fails. Without the
        // note, a gateway that keeps refusing would cause enrolment after enrolment.
        if (!host_.NoteGatewayScepRetried()) {
            host_.RetryScepEnrolment();
            KOV_DEBUG("Prelogin gateway again after ScepRetry\n");
            return Step::Restart;
        }
        KOV_DEBUG("Already SCEP retried.\n");
        return Step::Fail;
    }
    const char* newMessage = answer.GetNewMsg();
    if (newMessage && std::strcmp(newMessage, kClientCertRequired) == 0) {
        ShowError(kClientCertRequired, "Invalid client cert");
    } else {
        // The probe may have left a more exact reason in the last error; the general text is used
        // only when there is none.
        CString reason = gw_.m_strLastError.IsEmpty() ? CString("Client cert not found") : gw_.m_strLastError;
        ShowError(kClientCertRequired, reason.c_str());
    }
    return Step::Fail;
}

// Decides whether the login can go ahead with what is at hand, a portal cookie or a finished SAML
// sign-in, or whether the agent must sign in first. A sign-in that fails because the gateway's
// address changed starts the pre-login again.
Step LoginRun::PreloginSamlGateway(const CKovGatewayPreloginAnswer& answer, bool success) {
    // Only a successful answer is processed and can fail here; one with another status still goes
    // on to the sign-in.
    if (success && !gw_.ProcessResp(answer))
        return Step::Fail;
    // Settles the user for this login, so it has to run before CookieUser is asked whose portal
    // cookie to look for.
    gw_.DetermineUser(&promptNeeded_, &credentialCollected_, &savedCredentialUsed_, &portalCredentialUsed_,
                      &portalRetry_, challenge_);
    const bool portalCookie = PortalCookieExists(CookieUser());
    // The user is to sign in at the portal, and there is no portal cookie to show for it: the
    // agent is sent back there and this login ends.
    if (!portalCookie && gw_.m_bFallBackToPortalAuth) {
        KOV_DEBUG("Empty auth override cookie. Fall back to portal\n");
        host_.AgentNotifier().SendResponseToClient(0, KOV_SERVER_FORCE_PORTAL);
        return Step::Fail;
    }
    const char* method = answer.GetSamlAuthMethod();
    const char* request = answer.GetSamlRequest();
    const char* chrome = answer.GetSamlChromeSsoSupport();
    gw_.m_saml.authMethod = method ? method : "";
    gw_.m_saml.request = request ? request : "";
    gw_.m_saml.chromeSsoSupport = chrome ? chrome : "";
    gw_.m_strKovosVersion = "1";
    // Goes on without a prompt if the portal cookie exists, or if the gateway wants no CAS and its
    // SAML sign-in is done. A CAS gateway without the cookie always gets the prompt.
    if (((!gw_.IsSamlAuth() || gw_.m_saml.authStatus == 1) && !gw_.IsCasAuth()) || portalCookie) {
        KOV_DEBUG("Continue retrieve gateway info for saml\n");
        // The portal cookie is tried first. If the gateway refuses it, CredentialFailure finds
        // this flag and asks for the sign-in that was skipped here.
        if (gw_.m_saml.authStatus != 1)
            deferredSaml_ = true;
        return Step::Login;
    }
    if (!gw_.RetrieveConnectedIP(answer.Text("connected-ip")))
        return Step::Fail;
    if (gw_.m_bUseConnectedIP)
        KOV_DEBUG("Skip using gateway IP %s for saml auth\n", gw_.m_strConnectedGwIp.c_str());
    host_.SetPromptGatewayName(gw_.GetDisplayName());
    gw_.m_bUserCanceled = 0;
    // True means that there is no sign-in to use, which need not be the user's doing; a changed
    // address is ruled out first, before the login is marked as cancelled.
    if (host_.PromptUserForGateway(&gw_, KOV_SERVER_SAML_PRE_LOGIN)) {
        KOV_DEBUG("HandleGatewayChallenge returns TRUE. Gateway saml login issue\n");
        if (gw_.m_bUseConnectedIP) {
            // Copied before the host is worked out again, so that the old and new address can be
            // compared afterwards.
            std::string before = gw_.m_strConnectedGwIp.c_str();
            gw_.ProcessGatewayItemHost();
            const char* now = gw_.m_bUseIpv6 ? gw_.m_pszIPv6Host : gw_.m_pszConfiguredHost;
            if (now && before != now) {
                KOV_DEBUG("Connected IP %s changed. ConnectedIP %s, new IP %s\n", gw_.GetHost(), before.c_str(), now);
                KOV_DEBUG("Retry saml login due to gateway IP changed\n");
                return Step::Restart;
            }
        }
        KOV_DEBUG("User canceled login to gateway %s.\n", gw_.GetHost());
        gw_.m_bUserCanceled = 1;
        return Step::Fail;
    }
    TakeSamlAnswer();
    return Step::Login;
}

// The user whose cookies and preferred addresses are looked up. With bUseCCUser set,
// m_szCCUserName wins; otherwise the gateway's user does, and m_szCCUserName fills in only when
// that is empty.
std::string LoginRun::CookieUser() const {
    if (gw_.bUseCCUser)
        return gw_.m_szCCUserName;
    return gw_.m_userName[0] ? gw_.m_userName : gw_.m_szCCUserName;
}

// In pre-logon the pre-logon cookie is looked up and the user given plays no part. A cookie that
// is found but holds nothing counts as missing, and the local copy is wiped either way.
bool LoginRun::PortalCookieExists(const std::string& user) {
    CString cookie;
    bool found =
        host_.Mode().InPrelogon() ? host_.PortalPrelogonAuthCookie(cookie) : host_.PortalUserAuthCookie(user.c_str(), cookie);
    bool exists = found && !KovCredentialStore::IsAuthCookieEmpty(cookie.c_str());
    if (!cookie.IsEmpty())
        kov_wipe_string(cookie.GetBuffer());
    return exists;
}

// With domain "corp" and user "ann" the field is "corp%5cann". With single sign-on the domain is
// left out and the field is "ann", unless the gateway skips determining the user.
std::string LoginRun::LoginUserField() const {
    std::string user = CookieUser();
    const bool sso = credentials_.IsUsingSso() && !gw_.m_bSkipDetermineUser;
    const char* domain = sso ? "" : gw_.m_szDomain;
    KOV_DEBUG("Actual user for gateway login is %s%s%s\n", domain, domain[0] ? "\\" : "", user.c_str());
    // Both parts are kept encoded: the backslash between them goes encoded
    // too, so that the whole value is encoded once.
    return domain[0] ? kov_form_encode_once(domain) + "%5c" + kov_form_encode_once(user) : user;
}

// Gives the agent what its prompt shows: the user, the user's type and the gateway's labels. It
// must run before the user is prompted.
void LoginRun::HandOverGatewayUser() {
    std::string shown;
    // The domain is shown in front of the user, except for user type 1, which gets the plain name.
    if (gw_.m_szDomainRaw[0] && gw_.GetGatewayUserType() != 1)
        shown = std::string(gw_.m_szDomainRaw) + "\\" + gw_.m_szUserNameRaw;
    else
        shown = gw_.m_szUserNameRaw[0] ? gw_.m_szUserNameRaw : gw_.m_userName;
    KOV_DEBUG("Gateway user %s\n", for_log(shown.c_str(), 1024).c_str());
    gw_.GetAuthMethodSrc();
    host_.SetGatewayUser(shown.c_str(), gw_.GetGatewayUserType());
    signIn_.GatewayPrompt().usernameLabel = gw_.m_strUsernameLabel;
    signIn_.GatewayPrompt().passwordLabel = gw_.m_strPasswordLabel;
}

// Collects the form fields of one login round. The result holds the password and cookies in plain
// text, so the caller keeps it in a KovSecretText and wipes it after sending. The local cookie
// copies are wiped before the return.
std::string LoginRun::BuildLoginBody(const std::string& password, bool cookieRelogin) {
    const int state = host_.GatewayChoice().ManualState();
    // A manual choice comes first: a preferred gateway that the user picked by hand is reported as
    // manual.
    const char* selection = state == 1 ? "manual" : (gw_.IsPreferredGateway() ? "preferred" : "auto");
    KOV_DEBUG("Gateway selection type is %s\n", selection);
    KovPlainCookie gatewayCookie;
    // The gateway's own cookie is fetched only for a relogin, and the field is left out when there
    // is none.
    const bool withGatewayCookie = cookieRelogin && gw_.GetAuthCookie(gatewayCookie);
    CString portalCookie;
    host_.PortalUserAuthCookie(CookieUser().c_str(), portalCookie);
    CString prelogonCookie;
    host_.PortalPrelogonAuthCookie(prelogonCookie);
    CString preloginCookie = KovCredentialStore::EncodePreloginCookie(gw_.m_saml.preloginCookie.c_str(),
                                                                      gw_.m_saml.preloginCookie.GetLength());
    const char* server = gw_.m_bUseIpv6 ? gw_.m_szRemoteHostV6 : (gw_.m_pszRemoteHost ? gw_.m_pszRemoteHost : "");
    const char* description = gw_.m_szDescription[0] ? gw_.m_szDescription : gw_.GetHost();
    const char* connectMethod = host_.Mode().OnDemand()
                                    ? "on-demand"
                                    : (host_.Mode().PrelogonEnabled() ? "pre-logon" : "user-logon");
    // The token is sent only after a successful CAS sign-in; otherwise the field goes out empty.
    const bool casSucceeded = gw_.IsCasAuth() && signIn_.CasAuthStatus() == 1;

    KovLoginForm form(KovLogin::Gateway);
    form.Set("server", server).Set("inputStr", credentials_.ChallengeInputEncoded().c_str());
    form.Set("user", LoginUserField()).Set("passwd", password);
    form.Set("computer", host_.DeviceIdentity().GetComputerName());
    if (withGatewayCookie)
        form.Set("authcookie", gatewayCookie.text);
    CString gatewayUserCookie = credentials_.m_strGatewayUserAuthCookie.c_str();
    if (!gatewayUserCookie.IsEmpty())
        form.Set("userauthcookie", gatewayUserCookie.c_str());
    if (const CString mobileId = host_.DeviceIdentity().GetMobileId(); !mobileId.IsEmpty())
        form.Set("mobile-id", mobileId.c_str());
    form.Set("os-version", host_.DeviceIdentity().GetOsVersion());
    form.Set("preferred-ip", gw_.m_strPreferredIP.c_str()).Set("preferred-ipv6", gw_.m_strPreferredIPv6.c_str());
    form.Set("clientos", client_os()).Set("clientqvversion", host_.DeviceIdentity().GetProductVersion().c_str());
    form.Set("portal-userauthcookie", portalCookie.c_str());
    form.Set("portal-prelogonuserauthcookie", prelogonCookie.c_str());
    form.Set("host-id", host_.DeviceIdentity().GetHostId().c_str()).Set("prelogin-cookie", preloginCookie.c_str());
    form.Set("client-ip", gw_.m_szClientIP).Set("client-ipv6", gw_.m_szClientIPv6);
    form.Set("internal", host_.Location().Internal() ? "yes" : "no")
        .Set("serialno", host_.DeviceIdentity().GetSerialNumber().c_str());
    form.Set("connect-method", connectMethod).Set("selection-type", selection);
    form.Set("token", casSucceeded ? gw_.m_strToken.c_str() : "").Set("host", gw_.m_pszHost ? gw_.m_pszHost : "");
    form.Set("gw", description).Set("gateway-name", description);
    // Response time, priority and the gateways tried describe an automatic choice among external
    // gateways, so they are left out for a manual choice and on the internal network.
    if (host_.GatewayLoginSettings().logAttemptedGateways && host_.Location().External() && state != 1) {
        KOV_DEBUG("Log attempted gateway\n");
        const CString attempted = host_.AttemptedGateways();
        form.Set("response-tm", std::to_string(gw_.m_nResponseTime)).Set("priority", std::to_string(gw_.m_nPriority));
        form.Set("attempted-gws", attempted.c_str());
    }
    // A password change goes along only for a user's login with a stored or typed password:
    // pre-logon and SAML or CAS logins leave it out.
    if (host_.Mode().InPrelogon()) {
        form.Set("prelogon", "yes");
    } else if (credentials_.IsChangingPassword() && !SignInGateway()) {
        char newPassword[768] = {};
        credentials_.GetNewPassword(newPassword);
        form.Set("new-passwd", newPassword);
        kov_wipe_bytes(newPassword, sizeof newPassword);
    }
    for (CString* secret : {&gatewayUserCookie, &portalCookie, &prelogonCookie, &preloginCookie})
        kov_wipe_text(*secret);
    return form.Join();
}

// Takes the service's user with its domain, unless bUseCCUser is set or the service has no user;
// then m_szCCUserName is copied and the domain stays as it was.
void LoginRun::CopyServiceUser() {
    if (!gw_.bUseCCUser && !is_empty(host_.UserIdentity().GetUserName())) {
        gw_.UpdateUserName(host_.UserIdentity().GetUserName(), host_.UserIdentity().GetUserNameRaw());
        gw_.UpdateDomainName(host_.UserIdentity().GetDomainName(), host_.UserIdentity().GetDomainNameRaw());
    } else {
        gw_.UpdateUserName(gw_.m_szCCUserName, gw_.m_szCCUserNameRaw);
    }
}

// Decides in three stages: a cookie or headless mode rules the prompt out, a missing or unusable
// user forces it, and only then do the settings count. It also clears the empty-password marks
// and, with a portal cookie, the need for a prompt, so call it once per round.
bool LoginRun::PromptWanted(bool cookieExists, bool portalCookie, bool notToSend, bool prelogon, int state) {
    gw_.m_bAuthFailedPasswordEmpty = 0;
    signIn_.GatewayPrompt().passwordEmpty = false;
    const bool emptyUser =
        is_empty(gw_.m_szCCUserName) && (is_empty(gw_.m_userName) || std::strcmp(gw_.m_userName, kEmptyUser) == 0);
    const KovGatewayLoginSettings settings = host_.GatewayLoginSettings();
    // For settings limited to manual-only gateways, which are those of priority 0. The other case
    // needs an external network or a manual choice.
    const bool manualOnlyNeed =
        settings.promptCredential && settings.promptCredentialManualOnly && gw_.m_nPriority == 0;
    const bool otherNeed =
        settings.promptCredential && !settings.promptCredentialManualOnly && (host_.Location().External() || state == 1);
    if (portalCookie) {
        KOV_DEBUG("Auth cookie is not empty for user %s. Reset bDPGC flag.\n", CookieUser().c_str());
        promptNeeded_ = false;
    }
    KOV_DEBUG("bIsEmptyUser is %d, bDPGCforManualOnlyGateway is %d, bDPGCNotforManualOnlyGateway is %d\n",
              emptyUser ? 1 : 0, manualOnlyNeed ? 1 : 0, otherNeed ? 1 : 0);
    if (cookieExists || host_.Mode().Headless())
        return false;
    // Comes before the check for an earlier prompt: without a usable user nothing can be sent, so
    // the agent is asked again.
    if (emptyUser || notToSend)
        return true;
    // An answer already given, a waiting challenge, pre-logon or a failed rename in a preserved
    // tunnel each suppresses the prompt, whatever the settings ask for.
    return !credentialCollected_ && !prelogon && !(preserved_ && renameFailed_) &&
           !credentials_.IsManualGatewayChallenge() && !challenge_ && (promptNeeded_ || manualOnlyNeed || otherNeed);
}

// False means that the agent has answered: TakePassword then fetches the answer, and Login copies
// the user again, as the user may have been changed in the prompt.
bool LoginRun::PromptCanceled(int round, int state) {
    credentialCollected_ = true;
    const KovGatewayLoginSettings settings = host_.GatewayLoginSettings();
    KOV_DEBUG(
        "Collect user credential for gateway %s. username %s, ccUsername %s, IsExtDPGC %d, IsIntDPGC %d, "
        "IsManualOnlyGateway %d, %sconnecting to manual gateway\n",
        gw_.GetHost(), gw_.m_userName, gw_.m_szCCUserName, settings.promptCredentialExternal,
        settings.promptCredentialInternal, settings.promptCredentialManualOnly, state == 1 ? "" : "not ");
    host_.SetPromptGatewayName(gw_.GetDisplayName());
    signIn_.GatewayPrompt().authMessage = gw_.m_strAuthMessage;
    signIn_.GatewayPrompt().passwordEmpty = gw_.m_bAuthFailedPasswordEmpty != 0;
    HandOverGatewayUser();
    gw_.m_bUserCanceled = 0;
    // Tells TakePassword to use the agent's answer and not the stored password.
    challenge_ = true;
    // Set while the credential is open; Login clears it just before it sends. If the round is not
    // sent, it stays set and leads HandleAnswer to CredentialFailure.
    gw_.m_bInvalidUserCredential = 1;
    if (round == 0)
        signIn_.GatewayPrompt().otpPrompt = true;
    const int kind =
        (gw_.IsSamlAuth() || gw_.IsCasAuth()) ? KOV_SERVER_SAML_PRE_LOGIN : KOV_SERVER_INVALID_GATEWAY_CREDENTIAL;
    if (!host_.PromptUserForGateway(&gw_, kind))
        return false;
    KOV_DEBUG("HandleGatewayChallenge returns TRUE.\n");
    KOV_DEBUG("User canceled login to gateway %s.\n", gw_.GetHost());
    gw_.m_bUserCanceled = 1;
    return true;
}

// Picks one source: the agent's answer if there is a challenge, nothing for SAML or CAS, else the
// stored password deciphered. With none of them the password stays empty and the round relies on
// cookies or on the gateway's refusal.
void LoginRun::TakePassword(KovSecretText& password) {
    const bool manualChallenge = credentials_.IsManualGatewayChallenge();
    KOV_DEBUG("bChallenge is %d, m_bManualGatewayChallenge is %d, m_bPrelogonGatewayChallenge is %d\n",
              challenge_ ? 1 : 0, manualChallenge ? 1 : 0, 0);
    if (challenge_ || manualChallenge) {
        password.text = credentials_.TakeGatewayChallengeAnswer();
    } else if (gw_.m_nEncryptedPasswordLen != 0 && SignInGateway()) {
        KOV_DEBUG("Gateway %s signs in with SAML or CAS: the login carries no password\n", gw_.GetHost());
    } else if (gw_.m_nEncryptedPasswordLen != 0) {
        char plain[KOV_GW_PASSWORD_SIZE] = {};
        if (credentials_.Decipher(plain, sizeof plain, gw_.m_encPassword, gw_.m_nEncryptedPasswordLen))
            password.text = plain;
        else
            KOV_ERROR("Failed to get password.\n");
        kov_wipe_bytes(plain, sizeof plain);
    } else {
        KOV_DEBUG("m_nEncryptedPasswordLen is 0\n");
    }
    // Comes last so that it overrides each source above: with a cookie as the first factor, or
    // when the portal does the authentication, no password may go out.
    if (twoFaWithCookie_ || gw_.m_bFallBackToPortalAuth)
        password.Wipe();
}

// May connect to the address noted during sign-in, while Send still names the chosen server as the
// host, so the request reaches the same machine under the same name.
void LoginRun::SendLogin(const KovSecretText& body, Answer& answer) {
    const char* connected = gw_.m_bUseIpv6 ? gw_.m_pszIPv6Address : gw_.m_pszIPv4Address;
    const char* urlHost = gw_.m_bUseConnectedIP && !is_empty(connected) ? connected : server_.c_str();
    answer.Reset(Send(urlHost, "/ssl-vpn/login.esp", body.text, false));
    // Set after each attempt, also when no answer came.
    gw_.m_tLoginTime = static_cast<int64_t>(time(nullptr));
}

// Returns a buffer the caller must free with delete[]; the callers hand it straight to an Answer.
// Null stands for no answer.
char* LoginRun::Send(const char* urlHost, const char* path, std::string_view body, bool strict,
                     unsigned char* clientCertRequested) {
    KovHttpsRequest request;
    request.hostName = server_.c_str();
    request.connectHost = urlHost;
    // A port of 0 means that none was configured, and the HTTPS port 443 is taken.
    request.port = gw_.m_nPort ? gw_.m_nPort : 443;
    request.path = path;
    request.body = body;
    request.timeoutSeconds = host_.Settings().GetConnectTimeout();
    request.strict = strict;
    request.gateway = &gw_;
    request.scep = host_.Certificates().ScepCertificateUsed();
    request.clientCertRequested = clientCertRequested;
    // Cleared before each exchange, so that a refusal of an earlier request does not explain the
    // failure of this one.
    certificateRefused_ = 0;
    request.certificateRefused = &certificateRefused_;
    return host_.HttpsTransport().Post(session_, request, nullptr);
}

// Each round chooses a user and credential, asks the agent if needed, builds and sends the login
// and lets HandleAnswer judge the answer. Step::Login from there means another round; whatever
// else it returns ends the loop.
Step LoginRun::Login() {
    KOV_DEBUG("----Gateway Login starts----\n");
    host_.ConnectNotes().SetCurrentStage("Gateway login");
    signIn_.SetGatewayCertificateUser(gw_.bUseCCUser != 0, gw_.m_szCCUserName);
    CopyServiceUser();
    const bool prelogon = host_.Mode().InPrelogon();
    bool notToSend = false;
    if (!host_.Mode().ServiceOnly()) {
        // Matches the text anywhere in the name. The pre-logon name is no user's own, so
        // PromptWanted asks for another, unless a cookie or headless mode rules that out.
        if (std::strstr(gw_.m_userName, "pre-logon")) {
            KOV_DEBUG("Invalid user name contains pre-logon\n");
            notToSend = true;
        }
        const int portalStatus = host_.Portal().Status();
        // With other portal statuses the service cannot log in by itself: it asks the agent for
        // the credential and signals quit, and this login ends.
        if (portalStatus != 1 && portalStatus != 2) {
            KOV_DEBUG("Portal status is not valid. Send user_credential message to UI\n");
            host_.AskAgentForUserCredential();
            host_.Signals().Quit();
            return Step::Fail;
        }
    }
    // From here on a name in m_szCCUserName counts as a credential: the rounds treat it like an
    // existing cookie and do not prompt.
    gw_.bUseCCUser = gw_.m_szCCUserName[0] ? 1 : 0;
    const int state = host_.GatewayChoice().ManualState();

    for (int round = 0;; ++round) {
        if (round >= kMaxLoginRounds) {
            // Every answer asked for another round (a challenge after each
            // code, say): the connect says so, not that the gateway was
            // silent.
            const std::string cause = kov_cause_gateway_logins_spent(gw_.GetHost(), kMaxLoginRounds);
            KOV_ERROR("%s\n", cause.c_str());
            host_.AgentNotifier().SetLastError(cause.c_str(), 0, gw_.GetHost(), nullptr);
            return Step::Fail;
        }
        signIn_.GatewayPrompt().otpPrompt = false;
        // The stored password is cleared before each choice, so that a round does not send again
        // what an earlier one left behind.
        gw_.m_nEncryptedPasswordLen = 0;
        kov_wipe_bytes(gw_.m_encPassword, sizeof gw_.m_encPassword);
        std::memset(gw_.m_encPassword, 0, sizeof gw_.m_encPassword);
        gw_.DetermineUser(&promptNeeded_, &credentialCollected_, &savedCredentialUsed_, &portalCredentialUsed_,
                          &portalRetry_, challenge_);
        // Must follow DetermineUser, which makes its own choice of user for the round.
        if (userPrompted_) {
            // The user the agent just gave goes with its password.
            userPrompted_ = false;
            CopyServiceUser();
        }

        const bool portalCookie = PortalCookieExists(CookieUser());
        const bool cookieExists = gw_.bUseCCUser || portalCookie;
        // Checked in each round and not just the first, because a refused portal cookie is
        // forgotten between rounds.
        if (!cookieExists && gw_.m_bFallBackToPortalAuth && !prelogon) {
            KOV_DEBUG("Auth cookie does not exist. Fall back to portal\n");
            host_.AgentNotifier().SendResponseToClient(0, KOV_SERVER_FORCE_PORTAL);
            return Step::Fail;
        }

        const bool ask = PromptWanted(cookieExists, portalCookie, notToSend, prelogon, state);
        if (ask) {
            if (PromptCanceled(round, state))
                return Step::Fail;
        } else {
            gw_.GetAuthMethodSrc();
            // A cookie stands for the first factor and the gateway still wants a one-time
            // password: the first round goes without a password, and the prompt after a refusal
            // then asks for the code.
            if (cookieExists && promptNeeded_ && host_.GatewayOtpSettings().options && round == 0 &&
                !credentials_.IsManualGatewayChallenge()) {
                KOV_DEBUG("2FA with cookie. \n");
                twoFaWithCookie_ = true;
            }
        }

        KovSecretText password;
        TakePassword(password);
        // The agent may have changed the user in the prompt, so it is copied and checked again. If
        // it is still the pre-logon name outside pre-logon, the round is not sent and is treated
        // as a refused credential.
        if (ask) {
            CopyServiceUser();
            notToSend = false;
            if (!prelogon && std::strstr(gw_.m_userName, "pre-logon")) {
                KOV_DEBUG("Invalid user name contains pre-logon\n");
                gw_.m_bInvalidUserCredential = 1;
                notToSend = true;
            }
        }

        const std::string preferredUser = CookieUser();
        // The preferred addresses belong to a user, so they are read after the user of the round
        // is final and before the body that carries them is built.
        gw_.GetPreferredIP(preferredUser.c_str());
        gw_.GetPreferredIPV6(preferredUser.c_str());
        KovSecretText body(BuildLoginBody(password.text, relogin_));
        password.Wipe();
        // The body has taken the cookie and the challenge input by now; cleared any earlier, they
        // would be missing from the login.
        gw_.ClearAuthCookie();
        credentials_.ClearChallengeInput();
        // Reset just before sending, because the transport sets the gateway's flags from the
        // answer's private header. A round that is not sent keeps its mark, so that the credential
        // is asked for again.
        if (!notToSend)
            gw_.m_bInvalidUserCredential = 0;
        gw_.m_bAuthCookieRejected = 0;
        credentials_.ForgetGatewayPasswordExpired();

        Answer answer;
        // When nothing is sent the answer stays null, and HandleAnswer goes by the credential mark
        // alone.
        if (!notToSend)
            SendLogin(body, answer);
        body.Wipe();
        const Step next = HandleAnswer(answer);
        if (next != Step::Login)
            return next;
    }
}

// Tests in a fixed order: a challenge page, the reconnect page, a login document, and last a
// refused credential. A document is read only while the credential is not marked as refused, since
// the mark outweighs the answer's text.
Step LoginRun::HandleAnswer(Answer& answer) {
    if (answer.text && std::strstr(answer.text, kChallengeMarker)) {
        KOV_DEBUG("challenge for gateway %s\n", gw_.GetHost());
        gw_.m_bChallenge = 1;
        // A page that cannot be taken as a challenge is not a failure yet; the checks below still
        // look at it.
        if (host_.TakeChallengePage(answer.text)) {
            gw_.m_bUserCanceled = 0;
            gw_.m_bInvalidUserCredential = 1;
            if (host_.PromptUserForGateway(&gw_, KOV_SERVER_CHALLENGE)) {
                KOV_DEBUG("User canceled login to gateway %s.\n", gw_.GetHost());
                gw_.m_bUserCanceled = 1;
                return Step::Fail;
            }
            challenge_ = true;
            return Step::Login;
        }
    }
    if (!gw_.m_bInvalidUserCredential && answer.text && std::strstr(answer.text, kReconnectMarker)) {
        // The first answer is wiped before the next request, and from here on the reconnect page's
        // answer is judged as if it were the login's.
        answer.Reset();
        const char* host = gw_.m_pszRemoteHost ? gw_.m_pszRemoteHost : "";
        KovFormBody form;
        form.Add("protocol", "https:").Add("host", host).Add("computer", host_.DeviceIdentity().GetComputerName());
        form.Add("direct", "yes").Add("clientVer", "4100");
        const KovSecretText body(form.Join());
        answer.Reset(Send(server_.c_str(), "/ssl-vpn/reconnect.esp", body.text, false));
        if (!answer.text)
            KOV_ERROR("pszXmlConfig is NULL for reconnect.\n");
    }
    if (!gw_.m_bInvalidUserCredential) {
        if (!answer.text) {
            KOV_ERROR("pszXmlConfig is NULL. 4278\n");
            if (certificateRefused_) {
                CertificateError("Server cert verification failed");
                return Step::Fail;
            }
        } else {
            // Accepts a document without an XML declaration too: leading blanks and line breaks
            // are skipped, so "\r\n<jnlp" at the start is enough.
            const char* start = answer.text + std::strspn(answer.text, " \t\r\n");
            if (kov_is_xml_text(answer.text) || std::strncmp(start, "<jnlp", 5) == 0) {
                if (!gw_.ParseJnlpCfgIntoGatewayItem(answer.text)) {
                    // Neither a credential error nor a login document: the
                    // whole exchange once more (bounded by the caller).
                    KOV_DEBUG("The login answer of gateway %s holds no login document.\n", gw_.GetHost());
                    MalformedAnswer(kov_cause_gateway_login_malformed(gw_.GetHost()), "Invalid login response");
                    return Step::Restart;
                }
                if (!gw_.m_bLoggedIn) {
                    KOV_ERROR("The login answer of gateway %s carries no authentication cookie.\n", gw_.GetHost());
                    MalformedAnswer(kov_cause_gateway_login_malformed(gw_.GetHost()), "Invalid login response");
                    return Step::Fail;
                }
                if (!gw_.m_bTunnelNeeded) {
                    // The session it gives carries no tunnel: the connect
                    // ends, and says why.
                    const std::string cause = gw_.m_bJnlpEndsEarly
                                                  ? kov_cause_gateway_login_malformed(gw_.GetHost())
                                                  : kov_cause_gateway_no_tunnel(gw_.GetHost());
                    KOV_ERROR("%s\n", cause.c_str());
                    host_.AgentNotifier().SetLastError(cause.c_str(), 0, gw_.GetHost(), nullptr);
                }
                // Reached also when the session carries no tunnel: the cause is recorded, but the
                // login still counts as successful.
                host_.GatewayChoice().SetAnyLoggedOn(true);
                if (credentials_.IsChangingPassword() && !SignInGateway())
                    credentials_.SetChangePasswordStatus("successful");
                return Step::Succeed;
            }
            // A quarantined device gets this page by design, so it is not reported as a malformed
            // answer. The login fails all the same.
            if ((host_.TrafficEnforcer().IsQuarantined() || host_.TrafficEnforcer().IsQuarantineBlock()) && std::strstr(answer.text, "is in qua")) {
                KOV_DEBUG("Skip showing connectyion error for quarantine block\n");
            } else {
                KOV_ERROR("unexpected response from gateway: %s.\n", for_log(answer.text, 100).c_str());
                MalformedAnswer(kov_cause_gateway_login_malformed(gw_.GetHost()), "Invalid login response");
            }
            return Step::Fail;
        }
    }
    if (gw_.m_bInvalidUserCredential) {
        // Nobody can be prompted in headless mode: the mark is cleared and the login fails, so
        // that the next gateway can be tried.
        if (host_.Mode().Headless()) {
            gw_.m_bInvalidUserCredential = 0;
            KOV_DEBUG("HeadlessMode: Failed to login to gateway %s. Jump to next gateway\n", gw_.GetHost());
            return Step::Fail;
        }
        return CredentialFailure();
    }
    KOV_DEBUG("pszXmlConfig is NULL, m_bInvalidUserCredential is false.\n");
    return Step::Fail;
}

// Tries the ways that need no typing first: back to the portal, the postponed SAML or CAS sign-in,
// and the portal's credential. Only then is the user prompted. Login means that there is something
// new to send; Fail ends the login.
Step LoginRun::CredentialFailure() {
    const bool prelogon = host_.Mode().InPrelogon();
    if (gw_.m_bAuthCookieRejected) {
        const std::string user = CookieUser();
        KOV_DEBUG("Delete auth cookie for user %s after trying to login to gateway %s\n", user.c_str(), gw_.GetHost());
        // Forgotten so that the next round does not send the refused cookie again and the user can
        // be asked instead.
        host_.ForgetPortalUserAuthCookie(user.c_str());
        if (gw_.m_bFallBackToPortalAuth && !prelogon) {
            KOV_DEBUG("Auth cookie invalid. Fall back to portal\n");
            host_.AgentNotifier().SendResponseToClient(0, KOV_SERVER_FORCE_PORTAL);
            return Step::Fail;
        }
    }
    if (gw_.m_bAuthFailedPasswordEmpty && gw_.m_bFallBackToPortalAuth && !prelogon) {
        KOV_DEBUG("Auth faled password empty. Fall back to portal\n");
        host_.AgentNotifier().SendResponseToClient(0, KOV_SERVER_FORCE_PORTAL);
        return Step::Fail;
    }
    const bool samlOrCas = gw_.IsSamlAuth() || gw_.IsCasAuth();
    if (deferredSaml_ && samlOrCas) {
        // Cleared before the prompt, so the postponed sign-in is offered once; a later refusal
        // goes on to the checks below.
        deferredSaml_ = false;
        host_.SetPromptGatewayName(gw_.GetDisplayName());
        gw_.m_bUserCanceled = 0;
        if (host_.PromptUserForGateway(&gw_, KOV_SERVER_SAML_PRE_LOGIN)) {
            KOV_DEBUG("HandleGatewayChallenge returns TRUE. Gateway saml login issue\n");
            KOV_DEBUG("User canceled login to gateway %s.\n", gw_.GetHost());
            gw_.m_bUserCanceled = 1;
            return Step::Fail;
        }
        TakeSamlAnswer();
        return Step::Login;
    }
    KOV_DEBUG("Invalid user credential for gateway %s\n", gw_.GetHost());
    // A refused one-time code says nothing about the saved passwords, so they are kept here; for
    // other gateways the refusal clears them in the branch below.
    if (gw_.IsOtpGateway() || gw_.m_bChallenge) {
        if (!gw_.IsOtpGateway() && !host_.GatewayOtpSettings().portal && sso_enabled() && !portalCredentialUsed_ &&
            !credentials_.m_passwordSlot.empty()) {
            KOV_DEBUG("Using portal's user credential to login to gateway.\n");
            gw_.SetGatewayUserCredential(1);
            // Keeps the portal's credential from being tried twice: a second refusal passes this
            // block and reaches the prompt.
            portalCredentialUsed_ = true;
            portalRetry_ = true;
            return Step::Login;
        }
    } else {
        KOV_DEBUG("Clear SSO and saved password\n");
        credentials_.SetSsoPassword("");
        credentials_.SetSavedPassword("");
        // The password typed at the portal is dropped too, unless the portal itself uses one-time
        // passwords.
        if (!host_.GatewayOtpSettings().portal) {
            KOV_DEBUG("Clear cached portal password\n");
            credentials_.SetPassword("");
        }
    }
    host_.SetPromptGatewayName(gw_.GetDisplayName());
    KOV_DEBUG("m_nPortalStatus is %d, m_bHasLoggedOnGateway is %d\n", host_.Portal().Status(),
              host_.GatewayChoice().AnyLoggedOn() ? 1 : 0);
    HandOverGatewayUser();
    if (gw_.IsCasAuth() && signIn_.CasAuthStatus() == 1) {
        KOV_ERROR("Unexpected gateway auth fail after successful CAS auth\n");
        return Step::Fail;
    }
    // After a successful sign-in a refusal cannot be mended by asking again, so the login ends
    // here and no prompt is shown; the CAS check above does the same.
    if (gw_.m_saml.authStatus == 1) {
        KOV_ERROR("Unexpected gateway auth fail after successful SAML auth\n");
        return Step::Fail;
    }
    signIn_.GatewayPrompt().authMessage = gw_.m_strAuthMessage;
    signIn_.GatewayPrompt().passwordEmpty = gw_.m_bAuthFailedPasswordEmpty != 0;
    gw_.m_bUserCanceled = 0;
    signIn_.GatewayPrompt().otpPrompt = twoFaWithCookie_;
    // With a limit of 3, the first three refusals that get this far each bring a prompt, and the
    // fourth ends the login with the cause named.
    if (refusedPrompts_ >= kCredentialPromptAttempts) {
        const std::string cause = kov_cause_gateway_refused_credentials(gw_.GetHost());
        KOV_ERROR("%s after %d prompts\n", cause.c_str(), refusedPrompts_);
        host_.AgentNotifier().SetLastError(cause.c_str(), 0, gw_.GetHost(), nullptr);
        return Step::Fail;
    }
    ++refusedPrompts_;
    const int kind = samlOrCas ? KOV_SERVER_SAML_PRE_LOGIN : KOV_SERVER_INVALID_GATEWAY_CREDENTIAL;
    if (!host_.PromptUserForGateway(&gw_, kind)) {
        // Both are needed for the next round: the first makes TakePassword use the answer, the
        // second makes Login copy the user that was given with it.
        challenge_ = true;
        userPrompted_ = true;
        return Step::Login;
    }
    // A prompt that ends because a user has just logged on over pre-logon is not a cancellation,
    // so the gateway is not marked as cancelled.
    if (host_.Mode().UserJustLoggedOnInPrelogon(host_.UserIdentity().GetUserName(), host_.UserIdentity().GetPreUsername())) {
        KOV_DEBUG("Prelogon case\n");
    } else {
        KOV_DEBUG("User canceled login to gateway %s.\n", gw_.GetHost());
        gw_.m_bUserCanceled = 1;
    }
    return Step::Fail;
}

}  // namespace

// Replaces the time source of kov_gateway_now; passing null goes back to the system time.
void kov_gateway_set_clock(kov_gateway_clock_fn now) {
    g_clock = now;
}

// Seconds, as the region interval needs them. The login time in SendLogin is taken from the system
// directly and does not follow a replaced clock.
int64_t kov_gateway_now() {
    return g_clock ? g_clock() : static_cast<int64_t>(time(nullptr));
}

// Opens a session for this one login and uses the address family the gateway has at this moment.
// The session object outlives the call it is passed to and ends with this method.
bool CKovGateway::RetrieveGatewayInfoWithSession(bool reloginWithCookie) {
    if (!m_host)
        return false;
    KovHttpsSession session(m_host->HttpsTransport());
    if (!session) {
        KOV_ERROR("WinHttpOpen failed with error code %u.\n", static_cast<unsigned>(errno));
        return false;
    }
    return RetrieveGatewayInfo(session.get(), reloginWithCookie, m_bUseIpv6 != 0);
}

// Checks what LoginRun takes for granted, clears the state of the last login, runs the new one and
// then settles what hangs on its end: a pending password change, the event log and the enforcer.
bool CKovGateway::RetrieveGatewayInfo(void* session, bool reloginWithCookie, bool useIpv6) {
    if (!m_host) {
        KOV_ERROR("The gateway %s has no service.\n", GetHost());
        return false;
    }
    // One address family is enough; the login fails only when both the IPv4 and the IPv6 host are
    // missing.
    if (is_empty(m_pszRemoteHost) && !m_szRemoteHostV6[0]) {
        KOV_ERROR("m_pszRemoteHost is NULL. m_szRemoteHostV6 is empty. returns FALSE.\n");
        return false;
    }
    if (!session) {
        KOV_ERROR("hSession is NULL.\n");
        return false;
    }
    // Left over from an earlier login, these would mislead the new one: a remaining
    // m_szCCUserName, for example, would count as a credential and suppress the prompt.
    m_szCCUserName[0] = '\0';
    m_szCCUserNameRaw[0] = '\0';
    m_bOtpGateway = 0;
    m_bChallenge = 0;
    bUseCCUser = 0;
    IKovGatewayRecordHost& host = *m_host;
    const bool preserved = host.Mode().InPreservedTunnel();
    // Read before it is cleared below: the run needs the old value, while a flag found set after
    // the login must stem from this login.
    const bool renameFailed = host.DiscoveryState().IsPrelogonRenameAuthFail();
    KOV_DEBUG("m_msp->IsInPreserveTunnel() %d, m_msp->IsPrelogonRenameAuthFail() %d\n", preserved ? 1 : 0,
              renameFailed ? 1 : 0);
    host.DiscoveryState().SetPrelogonRenameAuthFail(false);
    KOV_DEBUG("Set m_bPrelogonRenameAuthFail to %d\n", 0);

    LoginRun run(*this, session, reloginWithCookie, useIpv6);
    run.SetRenameState(preserved, renameFailed);
    const bool result = run.Run();

    // The change this login carried has ended, made or refused: the agent
    // hears how, and the change is no longer pending.
    KovCredentialStore& credentials = host.Credentials();
    // Done for success and failure alike, after the run, because HandleAnswer records a successful
    // change during it and the agent's message has to come after that.
    if (credentials.IsChangingPassword()) {
        host.AgentNotifier().SendResponseToClient(0, KOV_SERVER_CHANGE_PASSWORD_RESULT);
        credentials.EndPasswordChange();
    }
    if (result) {
        const int state = host.GatewayChoice().ManualState();
        host.EventLog().Info("%s Gateway login finished with address %s and user %s%s.\n",
                             state == 1 ? "Manual" : (IsPreferredGateway() ? "Preferred" : "Auto"), GetHost(),
                             bUseCCUser ? m_szCCUserNameRaw : m_szUserNameRaw, "");
        const KovSignInPrompts& signIn = host.SignIn();
        if (signIn.PortalSaml().InSamlLogin() || signIn.PortalCasAuth())
            host.TrafficEnforcer().ControlQvEnforcer();
    }
    return result;
}
