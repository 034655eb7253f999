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
#include "kov_connect_notes.h"
#include "kov_credential_store.h"
#include "kov_proxy_params.h"

class CKovGateway;
class CKovGatewayList;
class CKovHipCollect;
class KovLogoutOutcomes;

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

    // ---- the gateways -------------------------------------------------------------
    virtual bool InRetry() = 0;

    // ---- TLS ----------------------------------------------------------------------

    // ---- the connect and the tunnel ---------------------------------------------
    // The connect's stage and the VPN events' error texts for the agent.
    virtual KovConnectNotes& ConnectNotes() = 0;
    virtual void NoteConnectingGateway(const char* host) = 0;
    virtual void UpdateTunnelStatusForDem(const char* status) = 0;
    // The addresses of the tunnel the record brought up: the client's (IPv4 in
    // network order, IPv6 16 bytes, text) and the gateway's (16 bytes).
    virtual void SetTunnelAddresses(uint32_t clientIpv4, const unsigned char* clientIpv6, const char* clientText,
                                    const unsigned char* gatewayAddress) = 0;
    virtual int RunPostTunnelHandling() = 0;
    virtual void EnableTunnelLifeTime(bool enable) = 0;

    // ---- VPN events ------------------------------------------------------------
    virtual CString VpnEventErrorMessage(const char* event) = 0;

    // ---- the portal's answers ------------------------------------------------------
    virtual void StorePortalUserAuthCookie(const char* user, const char* cookie) = 0;
    virtual void SavePortalPrelogonAuthCookie(const char* cookie) = 0;

    // ---- logout ------------------------------------------------------------------
    virtual KovLogoutOutcomes& LogoutOutcomes() = 0;
    virtual void NoteLogoutTime(int64_t seconds, const char* reason) = 0;

    // ---- HIP ---------------------------------------------------------------------
};

// The credential of a kind (KovGatewayCredentialKind): the logged-on user's
// names with the single sign-on or the portal's password slot, or the saved
// or kept credential of the store; false for any other kind.
bool kov_gateway_credential_source(IKovGatewayRecordHost& host, int kind, KovGatewayCredentialSource& out);
