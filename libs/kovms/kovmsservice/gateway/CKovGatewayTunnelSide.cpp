// The gateway session as the tunnel's gateway: each call forwards to the
// session's own members, so that the tunnel folder needs nothing of the
// session but its interface.
#include "gateway/kov_gateway_tunnel_side.h"

#include "gateway/CKovGateway.h"

// The downcast has no run-time check. It holds only while the object really is a CKovGateway, so
// this interface must not be instantiated on its own or made a base of another class. The
// forwarding calls below rely on it.
CKovGateway& KovGatewayTunnelSide::Gateway() {
    return static_cast<CKovGateway&>(*this);
}

const CKovGateway& KovGatewayTunnelSide::Gateway() const {
    return static_cast<const CKovGateway&>(*this);
}

// ---- names -------------------------------------------------------------------------

const char* KovGatewayTunnelSide::TunnelGatewayHost() const {
    return Gateway().GetHost();
}

// Can be null: CreateTunnel tests the same member before using it.
const char* KovGatewayTunnelSide::TunnelRemoteHost() const {
    return Gateway().m_pszRemoteHost;
}

const char* KovGatewayTunnelSide::TunnelDescription() const {
    return Gateway().m_szDescription;
}

// Hands over both pairs of names together with the flag; choosing between them is left to the
// caller.
KovTunnelGatewayUsers KovGatewayTunnelSide::TunnelUsers() const {
    const CKovGateway& gateway = Gateway();
    KovTunnelGatewayUsers users;
    users.useCCUser = gateway.bUseCCUser != 0;
    users.user = gateway.m_userName;
    users.userRaw = gateway.m_szUserNameRaw;
    users.ccUser = gateway.m_szCCUserName;
    users.ccUserRaw = gateway.m_szCCUserNameRaw;
    return users;
}

// ---- the tunnel's connection -----------------------------------------------------------

bool KovGatewayTunnelSide::TunnelAuthCookie(KovPlainCookie& out) const {
    return Gateway().GetAuthCookie(out);
}

bool KovGatewayTunnelSide::TunnelServerCertVerified() const {
    return Gateway().IsServerCertVerified();
}

// The third argument of PrepareTls is always null on this path; the rest is passed through
// unchanged.
int KovGatewayTunnelSide::PrepareTunnelTls(CKovSSL& ssl, const char* address, uint16_t port, bool skipVerification,
                                           std::string* serverNameOut) {
    return Gateway().PrepareTls(ssl, address, nullptr, port, skipVerification, serverNameOut);
}

// ---- flags -------------------------------------------------------------------------------

bool KovGatewayTunnelSide::TunnelUsesIpv6() const {
    return Gateway().m_bUseIpv6 != 0;
}

// Can only switch the flag on. When this happens during SetConfig, CreateTunnel copies the new
// value to m_bUseIpv6Actual and restores the old one.
void KovGatewayTunnelSide::SetTunnelUsesIpv6() {
    Gateway().m_bUseIpv6 = 1;
}

bool KovGatewayTunnelSide::TunnelConnectedAddressKnown() const {
    return Gateway().m_bConnectedGwIpDone != 0;
}

bool KovGatewayTunnelSide::TunnelKovos101OrLater() const {
    return Gateway().m_bKovos101OrLater != 0;
}

bool KovGatewayTunnelSide::TunnelLoadBalanced() const {
    return Gateway().m_bNlb != 0;
}

// Once set, Disconnect logs out before it takes the tunnel down instead of after.
void KovGatewayTunnelSide::SetTunnelLoadBalanced() {
    Gateway().m_bNlb = 1;
}

// The version is kept in two places, the member and whatever SetKovOSVersion updates, so both have
// to change together.
void KovGatewayTunnelSide::SetTunnelKovOSVersion(const char* version) {
    CKovGateway& gateway = Gateway();
    gateway.m_strKovOSVersion = version;
    gateway.SetKovOSVersion(version);
}

void KovGatewayTunnelSide::SetTunnelInTunnelCertChecksum(const char* checksum) {
    Gateway().m_strInTunnelGwCertChksum = checksum;
}

// ---- addresses -------------------------------------------------------------------------------

void KovGatewayTunnelSide::SetTunnelPrivateIP(const char* text) {
    Gateway().m_szPrivateIP = text;
}

// Goes through the session's setter, which also needs to know whether the tunnel is SSL, whereas
// the IPv4 text is stored directly.
void KovGatewayTunnelSide::SetTunnelPrivateIPv6(const char* text, bool ssl) {
    Gateway().SetPrivateIPv6(text, ssl);
}

void KovGatewayTunnelSide::SetTunnelClientIPText(const char* text) {
    Gateway().m_strClientIp = text;
}

void KovGatewayTunnelSide::SetTunnelClientIPv6Text(const char* text) {
    Gateway().m_strClientIpv6 = text;
}

// Points into the session's string, so it must not be kept across a call to SetTunnelClientIPText.
const char* KovGatewayTunnelSide::TunnelClientIPText() const {
    return Gateway().m_strClientIp.c_str();
}

// A result of 0 means that no source address was found; ProcessManualSetGateway tests the same
// call that way.
int KovGatewayTunnelSide::RefreshTunnelSourceAddress(bool useIpv6) {
    return Gateway().GetClientIpForGateway(useIpv6);
}

uint32_t KovGatewayTunnelSide::TunnelSourceIPv4() const {
    return Gateway().m_nClientIP;
}

const unsigned char* KovGatewayTunnelSide::TunnelSourceIPv6() const {
    return Gateway().m_clientIPv6;
}

const char* KovGatewayTunnelSide::TunnelSourceIPv4Text() const {
    return Gateway().m_szClientIP;
}

const char* KovGatewayTunnelSide::TunnelSourceIPv6Text() const {
    return Gateway().m_szClientIPv6;
}

// ---- reports -------------------------------------------------------------------------------------

void KovGatewayTunnelSide::SetPostTunnelLatency(int32_t milliseconds) {
    // Has to be stored before the keepalive echo event is raised, because MeasurePostTunnelLatency
    // reads the value right after its wait.
    Gateway().m_nPostTunnelLatency = milliseconds;
}

void KovGatewayTunnelSide::ShowTunnelError(const char* message, int code, const char* extra) {
    Gateway().ShowGatewayErrorOnClient(message, code, extra);
}
