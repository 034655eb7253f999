#pragma once
// The service of this platform: the platform operations of the portable
// service, and the agent-side settings the plug-in's reply handlers use.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "service/CKovMSService.h"
#include "service/kov_portal_login_rounds.h"
#include "service/kov_sign_in.h"
#include "kovplatform/certificate.h"
#include "kovplatform/http_client.h"
#include "kovplatform/secret_text.h"

struct kov_obj;

class CKovMSServiceWin10 : public CKovMSService {
public:
    // Equality of texts ignoring case (both empty are equal).
    struct compare_nocase {
        bool operator()(const CString& a, const CString& b) const;
    };

    CKovMSServiceWin10();
    ~CKovMSServiceWin10() override;

    int SetProductVersion() override;
    int PrelogonHandleUserLogin() override { return 0; }
    bool IsNetworkDiscoverReady() override;
    int ProcessSoftwareUpgrade(const char* /*commandLine*/) override { return 0; }
    int ProcessServerUpgrade(int /*socket*/, CObjDB* /*request*/) override { return 0; }
    bool IsFileExist(const char* fullPath) override;
    int GetNetworkType() override;
    void StopCaptivePortalDetection() override {}
    int GetMobileNetworkType() override { return 0; }
    void HandleGetHostByNameError(const char* host) override;
    int RunVpnEventCommand(CString& command) override;
    void SetVpnStatus(int status, int flag) override;
    int GetPolicyForClient() override;
    int SavePrelogon() override { return 0; }
    int WaitForNextDiscovery(int /*ms*/) override { return 5000; }
    CString RetrieveHostId() override;
    void OverrideConnectMethod() override;
    // ---- SCEP certificate in the platform's "MY" store --------------------
    int ScepInit() override;
    bool ScepIsExistInStore() override;
    bool ScepStoreExported() override;
    bool ScepStoreImported() override;
    bool ScepStoreRemove() override;
    void ScepStoreForget() override;
    void ScepForgetReplaced(const std::string& thumbprint) override;
    bool ScepGetCertFromStore();
    bool ScepImportCertToStore();
    CString m_szScepCertKovName;  // issuer of the certificate found in the store

    using CKovMSService::SetLastError;
    // The portable SetLastError with code 0 and no context, then a log line.
    void SetLastError(const char* text);
    // The portable export, then (for the gateways' certificate of the
    // configuration) the import of "cc.pfx" into "MY", where the HTTPS
    // requests choose their client certificate.
    bool ExportClientCert(bool lmx) override;
    // Imports "cc.pfx" into the platform's "MY" store; true when it did.
    virtual bool ExportClientCert();

    // Agent-side replies: the agent-config node of a reply, and a reply's
    // portal status (which may end the platform's connect).
    void HandleAgentConfig(kov_obj* agentConfig);
    void HandlePortalStatus(CObjDB* reply);

    // Agent-side handlers of the replies that ask the user something.
    int HandlePortalCertificateVerification(CObjDB* reply);
    // Where the portal's requests go: the chosen address (the host when none
    // is chosen), the host, the port; read at once.
    struct PortalServer {
        CString connect;
        CString host;
        uint16_t port = 443;
    };
    PortalServer GetPortalServer() const;
    // The user accepted the portal's certificate that the last strict
    // request refused: later requests of this connect accept it.
    void AcceptPortalCertificate();
    // The DER of the portal's certificate that the last strict request
    // refused; empty when there is none.
    std::string GetRefusedPortalCertificate() const;
    int HandleInvalidPortalCredential(CObjDB* reply);
    // Runs the portal login of round, then the ones the answers to it ask
    // for, each after the one before has returned (KovPortalLoginRounds);
    // a connect whose logins are spent ends saying so. The last login's
    // result, or 0 when round waits for the login under way on this thread.
    int RunPortalLogins(KovPortalLoginRounds::Round round, const KovPortalLoginRounds::Login& login);
    // The login that answers the portal's challenge is one of those logins.
    int AnswerPortalChallenge(int socket, const KovSecretText& code) override;
    // The challenge prompt gave no code: unanswered says why nothing could
    // answer it (empty: the user cancelled it). The portal's ends the
    // connect, a gateway's the login that waits for it, each naming why.
    void EndUnansweredChallenge(const std::string& unanswered);
    // The user signs in with SAML or CAS in a browser (the saml-pre-login reply).
    int HandleSamlPreLogin(CObjDB* reply);
    int HandleServerHip(CObjDB* reply);
    // Credential prompts a connect shows for a portal that refuses what it
    // is given; when it refuses the last answer too, the connect ends.
    static constexpr int kPortalCredentialAttempts = 3;
    int HandleChangePasswordResult(CObjDB* reply);
    int HandleInvalidGatewayCredential(CObjDB* reply);
    // The credential texts are read and written by the reply handlers and
    // the service's threads: each access takes m_csCredentialTexts.
    CString GetStoredUserName() const;
    KovSecretText GetStoredPassword() const;
    void SetStoredCredential(const char* user, const char* password);
    void SetStoredUserName(const char* user);

    // Agent-side settings.
    CString GetSavedUserName();
    void SetSavedUserName(const char* userName);
    CString GetChangePasswordMessage();
    void SetChangePasswordMessage(const char* message);
    void SetAuthTypes(int mask);
    int GetAuthTypes() const { return m_nAuthTypes; }
    bool CanIgnoreInvalidServerCert() const { return m_bCanIgnoreInvalidServerCert; }
    void SetCanIgnoreInvalidServerCert(bool canIgnore);
    bool CanSavePassword() const { return m_bCanSavePassword; }
    CString GetAgentUserName() const;
    KovSecretText GetAgentPassword() const;
    void SetAgentCredential(const char* user, const char* password);
    // One of the two, the other kept.
    void SetAgentUserName(const char* user);
    void SetAgentPassword(const char* password);
    CString GetProductCode() const { return m_device.m_strProductCode; }

    // The first element equal to value ignoring case, or end.
    static std::vector<CString>::const_iterator FindNoCase(std::vector<CString>::const_iterator begin,
                                                           std::vector<CString>::const_iterator end,
                                                           const CString& value);

    std::vector<CString> m_issuers;  // CA names a server asked for

    // Opens a throw-away TLS connection to learn which CAs the server takes
    // for client certificates (into m_issuers). False only when the server
    // was not reachable over TCP or is null.
    bool ProbeServerForIssuers(const char* server, uint16_t port);
    // Records the connection's acceptable client-certificate CAs, each from
    // its "/CN=" on.
    void RetrieveIssuers(SSL* ssl);

    // ---- Client certificate of the HTTPS requests ---------------------------
    // What a server asked for: the issuer texts of the CAs it named (each
    // from its "/CN=" on); none when it named none.
    struct ClientCertRequest {
        std::vector<CString> issuers;
    };
    static ClientCertRequest IssuersFromCaNames(const std::vector<std::string>& names);
    // The "MY" store's certificate to present to the server, or nullopt.
    // Runs on the request's thread; the prompt and key check block it.
    std::optional<kovplatform::Certificate> LookupClientCertificate(const char* server,
                                                                    const ClientCertRequest& request);
    // false only when the chain check finds it revoked or throws.
    bool CheckCertRevokation(const kovplatform::Certificate& certificate);
    // It lists the OID and is fit for client authentication.
    bool CheckCertKeyUsage(const kovplatform::Certificate& certificate, const char* oid);
    // Fit for client authentication by extended key usage or key usage.
    bool CheckCertKeyUsage(const kovplatform::Certificate& certificate);
    static bool IsSameCertificate(const std::optional<kovplatform::Certificate>& a,
                                  const std::optional<kovplatform::Certificate>& b);
    // The candidate the user chose before ("previousCertificate"), or nullopt.
    std::optional<kovplatform::Certificate> GetPreviousClientCertificate(
        const std::vector<kovplatform::Certificate>& candidates);
    void SaveClientCertificateToReg(const kovplatform::Certificate& certificate);
    void RemoveClientCertificateFromReg();

    // ---- HTTPS transport ---------------------------------------------------
    // Server-certificate error bits of the last failure.
    enum : uint32_t {
        kCertErrorRevocationUnknown = 0x01,
        kCertErrorOther = 0x02,
        kCertErrorRevoked = 0x04,
        kCertErrorUntrusted = 0x08,
        kCertErrorInvalidName = 0x10,
        kCertErrorExpired = 0x20,
        kCertErrorWrongUsage = 0x40,
    };
    // The error bits among these whose faults the user's acceptance of the
    // certificate never lets through (one not meant for servers, one
    // revoked): a question about them offers nothing to continue with.
    static uint32_t NeverAcceptableCertErrors(uint32_t bits);
    void* CreateHTTPSession() override;
    void DestroyHTTPSession(void* session) override;
    // strict 0 lets an untrusted or wrongly named certificate pass, but only
    // the one verified or accepted for this server in this connect.
    char* GetHttpResponse(void* session, const char* hostName, const char* connectHost, uint16_t port,
                          const char* path, const char* body, int bodyLength, int timeout, int* status,
                          unsigned char strict, unsigned char* attempted, unsigned char* clientCertRequested,
                          unsigned char* certificateRefused, CKovGateway* gateway, unsigned char scep) override;
    // The user accepted the certificate that the last request to the server
    // refused; lenient requests to it accept that one. false when there is
    // none.
    bool AcceptServerCertificate(const char* connectHost, uint16_t port);
    // Forgets every verified and accepted certificate and every revocation
    // source found silent (a new connect).
    void ForgetServerCertificates() override;
    std::string GetAcceptedServerCertificate(const char* connectHost, uint16_t port) const override;
    std::string GetPinnedServerCertificate(const char* connectHost, uint16_t port) const override;
    std::string GetRefusedServerCertificate(const char* connectHost, uint16_t port) const;
    // The URL of a request: always https, since every request carries a body
    // (a host written "http://name" is reached as "https://name"). Empty, with
    // a log line, for a host that names any other scheme.
    static CString BuildRequestUrl(const char* connectHost, uint16_t port, const char* path);
    uint32_t GetServerCertErrorBits() const { return m_nServerCertErrorBits.load(); }
    void ClearServerCertErrorBits() { m_nServerCertErrorBits = 0; }
    CString GetServerCertErrorText() const;
    int GetPortalCertInvalid() const { return m_nPortalCertInvalid.load(); }
    bool PortalCertificateRefused() const override { return m_nPortalCertInvalid.load() != 0; }
    uint32_t PortalCertificateErrors() const override { return m_nPortalCertErrors.load(); }
    void ResetPortalCertificateRefused() override {
        m_nPortalCertInvalid = 0;
        m_nPortalCertErrors = 0;
    }
    void ProbePortalForIssuers(const char* host, uint16_t port) override;
    void SetPortalCertInvalid(int value) { m_nPortalCertInvalid = value; }
    uint32_t GetGatewayCertFailure() const { return m_nGatewayCertFailure.load(); }
    // The certificate (with its key) presented by SCEP-flagged requests.
    void SetScepCertificate(const kovplatform::Certificate& certificate);
    void ClearScepCertificate();
    std::optional<kovplatform::Certificate> GetScepCertificate() const;

private:
    // The proxy of a portal or gateway request: the PAC script's choice for
    // the URL when a PAC URL is set, else the proxy record; hosts of the
    // bypass list go direct.
    void ChooseProxy(const std::string& url, const std::string& host, kovplatform::HttpClientFilter& filter);
    // The PAC script at the URL (fetched once per URL, http or https only,
    // direct, at most kMaxPacScriptBytes); empty when it cannot be had.
    std::string PacScript(const std::string& pacUrl);
    // The answer of the script at the PAC URL for the request's URL and
    // host; nullopt when there is none. A script that fails (no answer, an
    // error, the time-out) is not evaluated again until the next connect.
    std::optional<std::string> PacAnswer(const std::string& pacUrl, const std::string& url, const std::string& host);
    void EndSignIn(const KovSignInAsk& ask, const std::string& cause);
    // Ends the gateway login that waits for the user's answer, and the
    // connect with the cause.
    void EndGatewayPrompt(const std::string& cause);
    struct ServerCertificates {
        std::string verified;  // DER of the certificate a strict request verified
        std::string refused;   // DER of the one the last request refused
        std::string accepted;  // DER of the one the user accepted
        kovplatform::CertConditionSet refusedFaults;   // what the refusal found in it
        kovplatform::CertConditionSet acceptedFaults;  // what the user accepted it with
    };
    // What a lenient request to the server lets pass: one certificate (DER;
    // empty: none) with those faults.
    struct LenientPin {
        std::string certificate;
        kovplatform::CertConditionSet faults;
    };
    LenientPin LenientPinFor(const char* connectHost, uint16_t port) const;
    std::string ServerKey(const char* connectHost, uint16_t port) const;
    std::string StoredServerCertificate(const char* connectHost, uint16_t port,
                                        std::string ServerCertificates::*which) const;
    // The steps of GetHttpResponse: the filter a request to the server runs
    // under (connectAddress null: the server's own address), the answer
    // body (new[]-allocated, null for a failure status or an empty body),
    // and what a failed exchange leaves for the callers.
    kovplatform::HttpClientFilter BuildHttpFilter(const char* server, const char* connectAddress, uint16_t port,
                                                  unsigned char strict, unsigned char scep, const CString& url);
    char* ReadHttpAnswer(const kovplatform::HttpResponse& response, const std::string& serverKey,
                         unsigned char strict, CKovGateway* gateway);
    void NoteHttpError(const kovplatform::HttpError& error, const char* path, const std::string& serverKey,
                       unsigned char strict);
    // Lets the pre-logins and the logins after a Kerberos pre-login answer
    // the server's request for a Kerberos ticket (verified servers only).
    void AllowKerberosTicket(kovplatform::HttpClientFilter& filter, const char* path,
                             const CKovGateway* gateway) const;
    // Records the outcome of an exchange for the pinning: the certificate a
    // strict request verified, the one any request refused (with its faults).
    void RememberServerCertificate(const std::string& key, bool strict, bool verified, const std::string& der,
                                   const kovplatform::CertConditionSet& faults = {});
    // The portal's certificate was refused on a request of this login, for
    // the faults of those error bits.
    void RefusePortalCertificate(uint32_t bits);
    mutable std::mutex m_csServerCerts;
    std::map<std::string, ServerCertificates> m_serverCerts;
    CString m_strServerCertErrorText;  // the texts of the last failure's conditions
    std::atomic<uint32_t> m_nServerCertErrorBits{0};
    std::atomic<int> m_nPortalCertInvalid{0};
    std::atomic<uint32_t> m_nPortalCertErrors{0};  // the error bits of its refusals
    std::atomic<uint32_t> m_nGatewayCertFailure{0};
    std::optional<kovplatform::Certificate> m_scepCertificate;  // under m_csServerCerts

    void CollectClientCertCandidates(const ClientCertRequest& request,
                                     const std::vector<kovplatform::Certificate>& store,
                                     std::vector<kovplatform::Certificate>& preferred,
                                     std::vector<kovplatform::Certificate>& fallback);
    std::optional<kovplatform::Certificate> PickClientCertificate(
        const std::vector<kovplatform::Certificate>& candidates);
    std::mutex m_csClientCertLookup;  // guards the certificate below
    // The certificate whose key access was confirmed last.
    std::optional<kovplatform::Certificate> m_lastVerifiedClientCert;

    bool ImportClientCertToStore();  // "cc.pfx" into "MY"

    // Reads the settings the service cannot go without: the root (the
    // first-run marker) and "KovQvS" (the protected-data cipher's
    // passphrase, the cached configuration's digest). One that is there but
    // cannot be read throws PlatformError naming it: nothing is asked for
    // that could not be used.
    static void RequireReadableSettings();
    void RunFirstRunCheck();
    void LoadStoredCredential();

    CString m_strHostIdCache;
    int m_nAuthTypes = 32;
    bool m_bCanIgnoreInvalidServerCert = true;
    bool m_bCanSavePassword = false;
    int m_nPortalCredentialPrompts = 0;  // in this connect, since the last accepted login
    KovPortalLoginRounds m_portalLogins;
    // The code and message of the last new password the portal refused for
    // good in this connect, since the last accepted login (none: failed is
    // false): the ending of a connect whose logins are spent names it.
    // Read and written on the thread of the portal's logins.
    KovCredentialStore::PasswordChangeFailure m_portalNewPasswordRefusal;
    mutable std::mutex m_csCredentialTexts;  // guards the four texts below
    CString m_strAgentUserName;
    KovSecretText m_strAgentPassword;
    CString m_strStoredUserName;  // what the vault holds
    KovSecretText m_strStoredPassword;
};
