#pragma once
// One gateway of the user's portal configuration and everything the client
// learns and holds while it talks to it: resolved and measured addresses,
// the server-certificate result, the user and the enciphered password of the
// login, the enciphered authentication cookie, the login's and the
// configuration's answers, the HIP state and the VPN event error texts.
//
// The object has no lock of its own: the discovery thread, the agent request
// handlers (under the service's request lock) and the HIP sending threads
// (on a FullClone copy) use it.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "CString.h"
#include "kov_proxy_params.h"
#include "gateway/kov_gateway_tunnel_side.h"
#include "service/kov_saml_state.h"

class CKovMSService;
class CKovCfgGateway;
class CKovSSL;
class CKovGatewayPreloginAnswer;
class CKovHipCollect;
class CKovHipResp;
class IKovProbeConnection;

// Sizes of the fixed text members.
inline constexpr size_t KOV_GW_USER_RAW_SIZE = 1280;
inline constexpr size_t KOV_GW_USER_SIZE = 3840;
inline constexpr size_t KOV_GW_CC_USER_SIZE = 768;
inline constexpr size_t KOV_GW_CC_USER_RAW_SIZE = 256;
inline constexpr size_t KOV_GW_DOMAIN_SIZE = 768;
inline constexpr size_t KOV_GW_DOMAIN_RAW_SIZE = 256;
inline constexpr size_t KOV_GW_PASSWORD_SIZE = 768;
inline constexpr size_t KOV_GW_DESCRIPTION_SIZE = 80;
inline constexpr size_t KOV_GW_PROXY_SIZE = 770;
inline constexpr size_t KOV_GW_IPV6_TEXT_SIZE = 65;
// Largest answer body SendNReceive takes.
inline constexpr size_t KOV_GW_MAX_ANSWER = 16777216;

// Bits of m_nCertFlags.
enum : uint32_t {
    KOV_GW_CERT_CHAIN_VERIFIED = 0x1,  // chain really verified (trusted CA) and name matched
    KOV_GW_CERT_NAME_MATCHES = 0x2,
    KOV_GW_CERT_FIPS_COMPLIANT = 0x4,
    KOV_GW_CERT_CONNECT_FAILED = 0x4000,
};

class CKovGateway : public KovGatewayTunnelSide {
public:
    CKovGateway();
    // The service and the configured host (a test or a caller without a
    // portal entry); the host is not resolved.
    CKovGateway(CKovMSService* service, const char* host);
    ~CKovGateway() override;
    CKovGateway(const CKovGateway&) = delete;
    CKovGateway& operator=(const CKovGateway&) = delete;

    // ---- the record ------------------------------------------------------
    // Copies every member of source; the owned texts are shared (the
    // hand-over flag tells the destructor to leave them) unless deep is set,
    // when the copy gets texts of its own. keepDescription keeps this
    // object's description. true on success.
    bool Clone(const CKovGateway& source, bool keepDescription, bool deep = false);
    // A copy for the HIP report thread with texts of its own; its address
    // texts are the configured host and bracketed IPv6 host again. Either
    // everything is copied or the object is left empty (false).
    bool FullClone(const CKovGateway& source);
    // Takes a portal entry; resolves the host when resolve is set. 0.
    int ParseCfg(const CKovCfgGateway* entry, bool resolve);
    bool IsPreferredGateway() const;
    void UpdateUserName(const char* user, const char* userRaw);
    void UpdateDomainName(const char* domain, const char* domainRaw);
    void SetCCUsername(const char* ccUserName);
    // 1 when the credential of the type (0 SSO, 1 portal, 2 saved) was taken.
    int SetGatewayUserCredential(int userType);

    // Deciphers the cookie into the caller's buffer, which wipes itself
    // when it goes; false (and an empty text) when there is none or it
    // cannot be deciphered.
    bool GetAuthCookie(KovPlainCookie& out) const;
    // Enciphers the cookie; 1 on success, else 0 with no cookie kept.
    int SetAuthCookie(const char* cookie);
    void ClearAuthCookie();
    bool HasAuthCookie() const { return m_nAuthCookieLen > 0; }

    bool IsServerCertVerified() const;
    bool IsSamlAuth() const { return m_saml.InSamlLogin(); }
    bool IsCasAuth() const { return m_saml.casAuth == "yes"; }
    bool IsOtpGateway() const { return m_bOtpGateway != 0; }
    int GetGatewayUserType() const;
    void GetAuthMethodSrc();

    const char* GetHost() const { return m_pszHost ? m_pszHost : ""; }
    // The description, else the host: how the gateway is named to the user.
    const char* GetDisplayName() const { return m_szDescription[0] ? m_szDescription : GetHost(); }
    // Copies the HIP results of another session of this gateway.
    void CopyHipStateFrom(const CKovGateway& other);

    // ---- addresses and TLS ------------------------------------------------
    virtual bool ProcessGatewayItemHost();
    const char* PickIP();
    // Non-zero when a local source address toward the gateway was found.
    virtual int GetClientIpForGateway(bool useIpv6);
    void GetPreferredIP(const char* user);
    void GetPreferredIPV6(const char* user);
    void GatewayCheckServerCert();
    bool ProcessGatewayConnection(int* tlsStatus = nullptr);
    // A TLS connection for one request (delete it when done), or null.
    // skipVerification: the chain is not verified here; the certificate
    // must then be the one the user accepted in this connect (pinned).
    CKovSSL* ConnectSSL(bool skipVerification, bool duringLogout);
    // Sets a TLS client up to trust this gateway as the login did: trusted
    // CAs, client certificate, the name the certificate must carry, and
    // with skipVerification the pin of the certificate the user accepted in
    // this connect. 1: the chain and name must verify; 0: the pin decides;
    // -1: neither verified nor accepted, nothing may be sent. serverName
    // null: the gateway's name for address (given back in serverNameOut).
    int PrepareTls(CKovSSL& ssl, const char* address, const char* serverName, uint16_t port, bool skipVerification,
                   std::string* serverNameOut = nullptr);
    void SetConnectedGwIp(const char* text);
    int RetrieveConnectedIP(const char* text);
    void ConvertHostV4ToWChar();
    void ConvertHostV6BToWChar();
    void MakeBracketedHostV6();
    void SetKovOSVersion(const char* version);
    void SetPrivateIPv6(const char* text, bool ssl);
    // False when the gateway is not selectable in the portal's region
    // (priority -2).
    bool IsGatewaySelectableBaseOnRegion() const;
    // The timed probe of the external discovery: one TLS handshake, its
    // times kept in the measurement members; 1 when the handshake succeeded
    // (with one retry over the other address family), else 0.
    int ProcessGatewayAsExternal();
    // The login of an internal gateway (and its tunnel when the login asks
    // for one and none runs yet); true when the login succeeded.
    virtual bool ProcessGatewayAsInternal();
    // The probe's connection with the time-out in seconds (tests give their
    // own).
    virtual std::unique_ptr<IKovProbeConnection> NewProbeConnection(uint32_t timeoutSeconds);
    // Pins the certificate (DER) the user accepted for this gateway in this
    // connect; requests that do not verify the chain accept only it.
    void PinAcceptedCertificate(const unsigned char* der, size_t length);
    void ForgetPinnedCertificate() { m_strPinnedMd5.clear(); }

    // ---- messages over TLS -------------------------------------------------
    // 0 and a new answer (delete[]) or -1.
    virtual int SendNReceive(bool skipVerification, const char* request, char** answer, bool logout);
    virtual int Logout(const char* reason);
    int SendMessageToGateway(const char* message, const char* timestamp, const char* comment);
    void SendNsUpdate();

    // ---- HIP report (hip/) ---------------------------------------------------
    // One HIP round (check, then the report when the gateway asks for it):
    // true when the gateway had the report or did not need it, or the round
    // was skipped by the schedule or the tunnel's retry.
    bool SendHipReportToGateway(const char* digest, const char* ipv4, const char* ipv6, const char* head,
                                const char* body, int serial);
    // One HIP request (check: the digest; else the report) and its answer;
    // true on a "success" answer. A refused cookie of an external gateway
    // leads to a new login and at most three resends.
    virtual bool SendHipReportNReceive(const char* digest, const std::string& report, bool check,
                                       CKovHipResp& answer, std::string* answerText, int serial);
    // Writes the report log file; 0, or -1.
    int WriteHipReport(const char* text);
    // The report with this gateway's user and domain.
    std::string PersonalizeHipReport(const std::string& report) const;
    // This gateway carries the connected tunnel.
    bool CarriesConnectedTunnel() const;

    // ---- status for the agent ----------------------------------------------
    void AddGatewayEntryToResponse(CString& reply, bool internal);
    virtual void ShowGatewayErrorOnClient(const char* message, int code, const char* extra);

    // ---- VPN events ----------------------------------------------------------
    void ClearVpnEventError(const char* event);
    void SetVpnEventError(const char* event);

    // ---- pre-login, login and configuration ---------------------------------
    // Runs the pre-login, the login rounds and the answer handling on the
    // calling thread. reloginWithCookie sends the gateway's own cookie along;
    // useIpv6 connects to the IPv6 address. true when the gateway accepted
    // the login with an authentication cookie (the logged-in flag is set).
    virtual bool RetrieveGatewayInfo(void* session, bool reloginWithCookie, bool useIpv6);
    // The same with an HTTP session of its own.
    bool RetrieveGatewayInfoWithSession(bool reloginWithCookie);
    // Chooses the credential of the next login round. promptNeeded (out): the
    // user must be asked; the other flags are kept across rounds.
    void DetermineUser(bool* promptNeeded, bool* credentialCollected, bool* savedCredentialUsed,
                       bool* portalCredentialUsed, bool* portalRetry, bool challenge);
    // Stores what a successful pre-login answer says of the login: the
    // authentication message, the client-certificate user and the version.
    bool ProcessResp(const CKovGatewayPreloginAnswer& answer);
    // Reads the login answer (a JNLP document); true when it was read. The
    // logged-in flag is set only when it carried the authentication cookie.
    bool ParseJnlpCfgIntoGatewayItem(const char* answer);
    // Asks the gateway for the tunnel configuration (kept in m_pszConfig);
    // true when an answer came.
    virtual bool GetConfigFromGateway(void* session);

    // ---- tunnel (built on this record) -------------------------------------
    // Logs in and builds the tunnel; non-zero on success.
    virtual int CreateTunnelToGateway();
    // Asks for the configuration with the session (replaced by a fresh one
    // for the single retry) and connects the tunnel; 1 when connected.
    int CreateTunnel(void*& session);
    // Waits (at most 5 s) for the tunnel's keep-alive echo and records the
    // latency through the tunnel.
    void MeasurePostTunnelLatency();
    // Takes the tunnel down, logging out when asked (before the tunnel goes
    // for a load-balanced gateway, after it for any other).
    virtual void Disconnect(int logout, const char* reason);
    // The logout step of Disconnect.
    void DoLogout(int logout, const char* reason);

    // ---- members ------------------------------------------------------------
    CString m_strLastHipSentTime;
    CKovMSService* m_msp = nullptr;
    uint64_t m_bHandedOver = 0;  // the owned texts belong to another object
    uint32_t m_nCertFlags = 0;
    uint8_t m_bConnectFailed = 0;
    uint8_t m_bIpv4MappedIpv6 = 0;
    int32_t m_bLoggedIn = 0;
    int32_t m_bInvalidUserCredential = 0;
    uint8_t m_bAuthCookieRejected = 0;
    int32_t m_bTunnelNeeded = 0;
    bool m_bJnlpEndsEarly = false;  // the last login document ended before its tunnel argument
    CString m_strPreferredIP;
    CString m_strPreferredIPv6;
    CString m_strRegion;
    char m_szJnlpArg13[32] = {};
    char m_szAuthCookie[KOV_GW_AUTH_COOKIE_SIZE] = {};
    unsigned char m_encAuthCookie[KOV_GW_AUTH_COOKIE_SIZE] = {};
    int32_t m_nAuthCookieLen = 0;
    char* m_pszJnlpArg2 = nullptr;
    char* m_pszHost = nullptr;
    char* m_pszPortal = nullptr;
    char m_szClientIP[32] = {};
    uint32_t m_nClientIP = 0;
    char m_szClientIPv6[KOV_GW_IPV6_TEXT_SIZE] = {};
    unsigned char m_clientIPv6[16] = {};
    char* m_pszServerName = nullptr;
    char* m_pszHipNotification = nullptr;
    int32_t m_nResponseTime = 0;
    int32_t m_nHandshakeTime = 0;    // first measurement number
    int32_t m_nTcpConnectTime = 0;   // second measurement number
    int32_t m_nSelectionWeight = 0;  // third measurement number
    char* m_pszConfig = nullptr;
    char* m_pszRemoteHost = nullptr;
    char m_szRemoteHostV6[KOV_GW_IPV6_TEXT_SIZE] = {};
    uint32_t m_nRemoteIP = 0;
    uint8_t m_bHostProcessed = 0;
    uint8_t m_bMeasured = 0;
    unsigned char m_remoteIPv6[16] = {};
    uint32_t m_dwHipReportDelay = 0;
    uint16_t m_nPort = 0;
    int32_t m_nPriority = 0;
    int32_t m_nOrigPriority = 0;
    int32_t m_bManual = 0;
    int32_t m_bSelectedManually = 0;  // manual-connect flag
    uint8_t bUseCCUser = 0;
    uint8_t m_bAuthFailedPasswordEmpty = 0;
    CString m_strPreVpnConnectError;
    CString m_strPostVpnConnectError;
    CString m_strPreVpnDisconnectError;
    int32_t m_bOtpGateway = 0;
    uint8_t m_bChallenge = 0;
    uint8_t m_bKerberos = 0;
    uint8_t m_bConnectedGwIpDone = 0;
    uint8_t m_bSso = 0;
    uint8_t m_bSkipDetermineUser = 0;
    uint8_t m_bNlb = 0;
    uint8_t m_bFallBackToPortalAuth = 0;
    CString m_szPrivateIP;
    CString m_szPrivateIPv6;
    CString m_strNlbText;
    int64_t m_tLoginTime = 0;
    char m_szUserNameRaw[KOV_GW_USER_RAW_SIZE] = {};
    char m_userName[KOV_GW_USER_SIZE] = {};
    char m_szCCUserName[KOV_GW_CC_USER_SIZE] = {};
    char m_szCCUserNameRaw[KOV_GW_CC_USER_RAW_SIZE] = {};
    char m_szDomain[KOV_GW_DOMAIN_SIZE] = {};
    char m_szDomainRaw[KOV_GW_DOMAIN_RAW_SIZE] = {};
    int32_t m_nEncryptedPasswordLen = 0;
    unsigned char m_encPassword[KOV_GW_PASSWORD_SIZE] = {};
    CString m_strAuthMessage;
    char m_szDescription[KOV_GW_DESCRIPTION_SIZE] = {};
    int64_t m_tLastHipCheckSent = 0;
    int32_t m_bBestGateway = 0;
    CString m_strKovosVersion;
    char* m_pszConfiguredHost = nullptr;
    char* m_pszIPv4Address = nullptr;
    char* m_pszIPv6Host = nullptr;
    char* m_pszIPv6HostBracketed = nullptr;
    char* m_pszIPv6Address = nullptr;
    uint8_t m_bUseIpv6 = 0;
    uint8_t m_bUseIpv6Actual = 0;
    uint8_t m_bHostIsName = 0;
    uint8_t m_bAuthApi = 0;
    uint8_t m_bProbed = 0;
    uint8_t m_bUseConnectedIP = 0;
    int32_t m_bUserCanceled = 0;
    int32_t m_nPreTunnelLatency = -1;
    int32_t m_nPostTunnelLatency = -1;
    uint8_t m_bReportLatency = 0;
    // The pre-login's and logout's SAML and CAS texts ("saml-auth-status" -2
    // when not asked, -1 when absent).
    KovSamlState m_saml;
    CString m_strUsernameLabel;
    CString m_strPasswordLabel;
    CString m_strLocation;
    const char* m_pszAuthMethod = nullptr;
    const char* m_pszAuthSrc = nullptr;
    const char* m_pszCertAuth = nullptr;
    const char* m_pszCertStore = nullptr;
    CString m_strLastError;
    CString m_strToken;
    int32_t m_nKovosMajor = 0;
    int32_t m_nKovosMinor = 0;
    uint8_t m_bKovos101OrLater = 0;
    CString m_strConnectedGwIp;
    // What the gateway's configuration answer says of it (the tunnel
    // configuration writes them).
    CString m_strKovOSVersion;          // "kovos-version"
    CString m_strClientIp;              // the tunnel's IPv4 address
    CString m_strClientIpv6;
    CString m_strInTunnelGwCertChksum;  // "in-tunnel-gw-cert-chksum"

    // What the service's private-header check also reports.
    bool m_bInvalidLicense = false;
    bool m_bClientCertValid = true;
    // The gateway was tried in the last selection (attempted-gateways report).
    bool m_bAttempted = false;

    // The proxy toward the gateway (its password included) is kept
    // enciphered; none when the record names no proxy in use.
    void SetProxy(const ProxyParams* proxy);
    // false (and an empty record) when there is none; wipe out after use.
    bool GetProxy(ProxyParams& out) const;
    bool HasProxy() const { return !m_encProxy.empty(); }

private:
    friend class CKovGatewayTestAccess;
    void FreeOwnedTexts();
    bool CopyOwnedTexts(const CKovGateway& source);
    void CopyPlainMembers(const CKovGateway& source, bool keepDescription);
    // Logs a request with its cookie masked (long ones cut).
    void LogRequest(const char* request) const;
    const char* ServerNameFor(const char* address) const;
    // The first change of the gateway's address asks for a new discovery
    // (true); later ones until an answer matches again do not.
    bool RediscoverOnce();
    // The gateway becomes its list's best one, in the place of the former.
    void BecomeBestGateway();

    std::string m_encProxy;      // the proxy text, enciphered
    std::string m_strPinnedMd5;  // transformed MD5 (hex) of the accepted certificate

private:
    // Steps of the HIP round (hip/).
    std::string BuildHipRequest(const char* digest, const std::string& report, bool check);
    // 1 success, 0 failure, -1 a refused cookie worth a new login.
    int JudgeHipAnswer(const char* what, const std::string& text, bool hadAnswer, CKovHipResp& answer, bool check);
    bool ReloginForHip(int serial, int retries, const char* what);
    int64_t HipCheckDelayMs(CKovHipCollect& collector);
    bool WaitHipDelay(CKovHipCollect& collector, int delayMs);
    std::string AssembleHipReport(const char* ipv4, const char* ipv6, const char* head, const char* body);
    void TakeHipNotification(const CKovHipResp& answer, const std::string& text, const char* what);
    bool FinishHipRound(CKovHipCollect& collector, const CKovHipResp& check, const std::string& report, int serial);
};

// An IPv4-mapped IPv6 address (first 10 bytes 0, then 0xFFFF) as IPv4 text,
// any other as IPv6 text. false when it cannot be printed.
bool kov_print_socket_address(const unsigned char address[16], char* out, size_t size);
