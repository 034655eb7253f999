#pragma once
// What one gateway record needs of the service beyond what the gateway list
// needs: the user's credentials and the device's names for the forms, the
// TLS set-up, the tunnel's addresses handed back, the VPN-event messages,
// the HIP round's events and verdicts, the portal's cookies, the errors it
// reports and what its login needs (IKovGatewayLoginHost). The service
// implements it; a record sees the service through it only.
#include <cstdint>
#include <string>
#include <vector>

#include "CString.h"
#include "gateway/kov_gateway_host.h"
#include "gateway/kov_gateway_login_host.h"
#include "kov_credential_store.h"
#include "kov_proxy_params.h"

class CKovGateway;
class CKovGatewayList;
class CKovHipCollect;
class KovLogoutOutcomes;
struct kov_mem_stats;

// The credentials the service holds for the gateways.
enum KovGatewayCredentialKind : int {
    KOV_GW_CREDENTIAL_SSO = 0,     // the logged-on user with the single sign-on password
    KOV_GW_CREDENTIAL_PORTAL = 1,  // the logged-on user with the password given to the portal
    KOV_GW_CREDENTIAL_SAVED = 2,   // the saved credential
    KOV_GW_CREDENTIAL_KEPT = 3,    // the gateway credential the user gave in an earlier round
};

// What the portal's configuration says of one-time passwords and saving
// credentials for the gateways.
struct KovGatewayOtpSettings {
    int saveUserCredentials = 0;
    bool portal = false;
    bool internalGateway = false;
    bool externalGateway = false;
    bool manualGateway = false;
    bool options = false;
};

class IKovGatewayRecordHost : public IKovGatewayHost, public IKovGatewayLoginHost {
public:
    virtual KovGatewayOtpSettings GatewayOtpSettings() const = 0;
    // The OS type the settings force on the gateways (empty: the platform's own).
    virtual CString PredefinedOsType() const = 0;
    virtual kov_mem_stats* MemoryStatistics() const = 0;

    // ---- the gateways -------------------------------------------------------------
    virtual CKovGatewayList* GatewayList() const = 0;
    // The preferred addresses the settings name for the tunnel.
    virtual CString PreferredTunnelIpv4() const = 0;
    virtual CString PreferredTunnelIpv6() const = 0;
    // The address of the gateway the user prefers (when it is named by address).
    virtual CString PreferredGatewayAddress() const = 0;
    // 1 while the user connects to a gateway chosen by hand.
    virtual int ManualGatewayState() const = 0;
    virtual bool InRetry() = 0;
    virtual bool OnInternalNetwork() const = 0;
    virtual bool OnExternalNetwork() const = 0;
    // The gateway's address changed: true when that was already noted.
    virtual bool NoteGatewayAddressChanged() = 0;
    virtual void ClearGatewayAddressChanged() = 0;
    virtual void MarkDiscoveryComplete() = 0;

    // ---- TLS ----------------------------------------------------------------------
    virtual bool ScepCertificateUsed() const = 0;
    virtual bool FileExists(const char* path) = 0;
    virtual ProxyParams ProxyFor(const char* address, const char* host) const = 0;
    // Checks the server's certificate: the bit set of the record's certificate
    // flags (tcpConnectMs and error may be null).
    virtual uint32_t CheckServerCertificate(const char* address, const char* host, uint16_t port, int flag,
                                            const ProxyParams* proxy, uint32_t* tcpConnectMs, int* error) = 0;
    // The certificate the user accepted for host:port in this connect (DER), or empty.
    virtual std::string PinnedServerCertificate(const char* host, uint16_t port) const = 0;
    // The answer of one HTTP exchange with a gateway (null on failure).
    virtual char* GatewayHttpResponse(void* session, const char* hostName, const char* connectHost, uint16_t port,
                                      const char* path, const char* body, int bodyLength, int timeoutSeconds,
                                      int* status, unsigned char strict, unsigned char* attempted, void* reserved,
                                      CKovGateway* gateway, unsigned char scep) = 0;

    // ---- the connect and the tunnel ---------------------------------------------
    virtual void MarkConnectStage(const char* stage) = 0;
    virtual void NoteConnectingGateway(const char* host) = 0;
    virtual void ReportGatewayError(const char* text, int code, const char* context, const char* detail) = 0;
    virtual void ReportLocalSystemError(int code) = 0;
    virtual void ReportTunnelStatusToDem(const char* status) = 0;
    // The addresses of the tunnel the record brought up: the client's (IPv4 in
    // network order, IPv6 16 bytes, text) and the gateway's (16 bytes).
    virtual void SetTunnelAddresses(uint32_t clientIpv4, const unsigned char* clientIpv6, const char* clientText,
                                    const unsigned char* gatewayAddress) = 0;
    virtual int RunPostTunnelHandling() = 0;
    virtual void EnableTunnelLifeTime(bool enable) = 0;
    virtual void ClearConnectTime() = 0;

    // ---- VPN events ------------------------------------------------------------
    virtual CString VpnEventErrorMessage(const char* event) = 0;
    virtual void NotePreVpnConnectError(const char* text) = 0;
    virtual void NotePostVpnConnectError(const char* text) = 0;
    virtual void NotePreVpnDisconnectError(const char* text) = 0;
    virtual CString TakePreVpnConnectError() = 0;
    virtual CString TakePostVpnConnectError() = 0;
    virtual CString TakePreVpnDisconnectError() = 0;

    // ---- the portal's answers ------------------------------------------------------
    virtual void StorePortalUserAuthCookie(const char* user, const char* cookie) = 0;
    virtual void SavePortalPrelogonAuthCookie(const char* cookie) = 0;
    virtual void SetDeviceManagedStatus(int status) = 0;
    virtual bool ClientCertificateUserOverridden() const = 0;

    // ---- logout ------------------------------------------------------------------
    virtual KovLogoutOutcomes& LogoutOutcomes() = 0;
    virtual void NoteLogoutTime(int64_t seconds, const char* reason) = 0;
    // Tells the agent that the gateway's SAML session ended.
    virtual void SendSamlLogoutToAgent(CKovGateway* gateway) = 0;
    virtual void LogGatewayEventError(const char* line) = 0;

    // ---- HIP ---------------------------------------------------------------------
    virtual CKovHipCollect* HipCollector() const = 0;
    virtual void NoteHipSendTime(int64_t seconds) = 0;
    // An internal gateway refused its authentication cookie to a HIP report.
    virtual void MarkInternalHipCookieInvalid() = 0;
};

// The credential of a kind (KovGatewayCredentialKind): the logged-on user's
// names with the single sign-on or the portal's password slot, or the saved
// or kept credential of the store; false for any other kind.
bool kov_gateway_credential_source(IKovGatewayRecordHost& host, int kind, KovGatewayCredentialSource& out);

// A line of the host's event log as an error, formatted as printf does.
void kov_log_gateway_event_error(IKovGatewayRecordHost& host, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
