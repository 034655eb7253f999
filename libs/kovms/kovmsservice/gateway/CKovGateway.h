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
#include "gateway/kov_gateway_state.h"
#include "gateway/kov_gateway_tunnel_side.h"

class CKovCfgGateway;
class CKovSSL;
class CKovGatewayPreloginAnswer;
class CKovHipCollect;
class CKovHipResp;
class KovHttpsSession;
class IKovProbeConnection;


// Bits of m_nCertFlags.
enum : uint32_t {
    KOV_GW_CERT_CHAIN_VERIFIED = 0x1,  // chain really verified (trusted CA) and name matched
    KOV_GW_CERT_NAME_MATCHES = 0x2,
    KOV_GW_CERT_FIPS_COMPLIANT = 0x4,
    KOV_GW_CERT_CONNECT_FAILED = 0x4000,
    // Only in CheckServerCert's answer, beside the certificate it obtained
    // (0x1000): the certificate is past its end, or before its start.
    KOV_GW_CERT_OBTAINED = 0x1000,
    KOV_GW_CERT_EXPIRED = 0x10000,
    KOV_GW_CERT_NOT_YET_VALID = 0x20000,
};

// CheckServerCert's answer without its date bits, which go to dateFault
// (1 past its end, -1 before its start, 0 neither).
inline uint32_t kov_gw_take_cert_dates(uint32_t flags, int8_t& dateFault) {
    dateFault = 0;
    if (!(flags & KOV_GW_CERT_OBTAINED))
        return flags;
    dateFault = (flags & KOV_GW_CERT_EXPIRED) ? 1 : ((flags & KOV_GW_CERT_NOT_YET_VALID) ? -1 : 0);
    return flags & ~static_cast<uint32_t>(KOV_GW_CERT_EXPIRED | KOV_GW_CERT_NOT_YET_VALID);
}

class CKovGateway : public KovGatewayState, public KovGatewayTunnelSide {
public:
    CKovGateway();
    // The service (the record's host) and the configured host (a test or a
    // caller without a portal entry); the host is not resolved.
    CKovGateway(IKovGatewayRecordHost* service, const char* host);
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
    // The user the tunnel is created for: the client certificate's user when
    // it is used or no user name was given.
    const char* TunnelUserName() const { return bUseCCUser || !m_userName[0] ? m_szCCUserName : m_userName; }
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
    // Defined with host information, which links above this folder: nothing
    // here calls them.
    // One HIP round (check, then the report when the gateway asks for it):
    // true when the gateway had the report or did not need it, or the round
    // was skipped by the schedule or the tunnel's retry.
    bool SendHipReportToGateway(const char* digest, const char* ipv4, const char* ipv6, const char* head,
                                const char* body, int serial);
    // One HIP request (check: the digest; else the report) and its answer;
    // true on a "success" answer. A refused cookie of an external gateway
    // leads to a new login and at most three resends.
    bool SendHipReportNReceive(const char* digest, const std::string& report, bool check, CKovHipResp& answer,
                               std::string* answerText, int serial);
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
    int CreateTunnel(KovHttpsSession& session);
    // Waits (at most 5 s) for the tunnel's keep-alive echo and records the
    // latency through the tunnel.
    void MeasurePostTunnelLatency();
    // Takes the tunnel down, logging out when asked (before the tunnel goes
    // for a load-balanced gateway, after it for any other).
    virtual void Disconnect(int logout, const char* reason);
    // The logout step of Disconnect.
    void DoLogout(int logout, const char* reason);

    // ---- what the record owns apart from its state (KovGatewayState) --------
    uint64_t m_bHandedOver = 0;  // the owned texts belong to another object
    char m_szAuthCookie[KOV_GW_AUTH_COOKIE_SIZE] = {};
    char* m_pszJnlpArg2 = nullptr;
    char* m_pszHost = nullptr;
    char* m_pszPortal = nullptr;
    char* m_pszServerName = nullptr;
    char* m_pszHipNotification = nullptr;
    char* m_pszConfig = nullptr;
    char* m_pszRemoteHost = nullptr;
    char* m_pszConfiguredHost = nullptr;
    char* m_pszIPv4Address = nullptr;
    char* m_pszIPv6Host = nullptr;
    char* m_pszIPv6HostBracketed = nullptr;
    char* m_pszIPv6Address = nullptr;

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
    // Takes the source's state whole; keepDescription keeps this record's
    // description, and the plain-cookie buffer stays empty.
    void CopyState(const CKovGateway& source, bool keepDescription);
    // Logs a request with its cookie masked (long ones cut).
    void LogRequest(const char* request) const;
    const char* ServerNameFor(const char* address) const;
    // The first change of the gateway's address asks for a new discovery
    // (true); later ones until an answer matches again do not.
    bool RediscoverOnce();
    // The gateway becomes its list's best one, in the place of the former.
    void BecomeBestGateway();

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
