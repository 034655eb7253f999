// The tunnel's addresses as the client's preferred addresses: kept in the
// control manager for the tunnel-info exchange and handed to the service,
// which keeps them for the HIP senders and the next gateway login and stores
// them for the gateway's user.
#include "tunnel/CControlManager.h"
#include "tunnel/kov_tunnel_gateway.h"
#include "tunnel/kov_tunnel_host.h"

namespace {

// The name the gateway knows the user by: the client certificate's user
// when the gateway uses it, else the user name given at the login when
// there is one.
const char* gateway_user(const IKovTunnelGateway& gateway) {
    const KovTunnelGatewayUsers users = gateway.TunnelUsers();
    if (users.useCCUser || !users.user[0])
        return users.ccUser;
    return users.user;
}

}  // namespace

void CControlManager::SetPreferredIP(bool useIPv4, const char* ipv4, bool useIPv6, const char* ipv6) {
    m_preferredIp = ipv4 ? ipv4 : "";
    m_preferredIpv6 = ipv6 ? ipv6 : "";
    if (!kovMSService)
        return;
    const IKovTunnelGateway* gateway = m_gateway;
    const char* user = gateway ? gateway_user(*gateway) : nullptr;
    const char* remoteHost = gateway && gateway->TunnelRemoteHost() ? gateway->TunnelRemoteHost() : "";
    kovMSService->SetTunnelPreferredIP(useIPv4, ipv4, useIPv6, ipv6, user, remoteHost);
}
