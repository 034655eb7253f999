#include "tunnel/CKovNetSetup.h"

#include <arpa/inet.h>
#include <exception>

#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "tunnel/kov_tunnel_gateway.h"
#include "tunnel/kov_tunnel_agent.h"
#include "kov_log.h"
#include "tunnel/kov_tunnel_answer_check.h"
#include "kovplatform/platform_error.h"

namespace {

std::string ipv4_text(uint32_t address) {
    const auto* b = reinterpret_cast<const unsigned char*>(&address);
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

std::string ipv6_text(const uint8_t address[16]) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, address, text, sizeof text);
    return text;
}

// The text before any '/' (the configuration may carry a prefix length).
std::string host_part(const CString& text) {
    std::string out = text.c_str();
    size_t slash = out.find('/');
    return slash == std::string::npos ? out : out.substr(0, slash);
}

// The gateway's outer addresses, each excluded from the tunnel as a host
// route of its family, whatever addresses and routes the tunnel has: the
// tunnel's own packets must never be routed into it.
void exclude_gateway(const CClientConfig& config, bool ipv6Available, kovplatform::VpnRouteAssignment& routes) {
    in_addr address4{};
    const std::string host4 = host_part(config.m_strRemoteHost);
    if (!host4.empty() && inet_pton(AF_INET, host4.c_str(), &address4) == 1)
        routes.ipv4_exclusion_routes.push_back({host4, 32});
    in6_addr address6{};
    const std::string host6 = host_part(config.m_strRemoteHostIPv6);
    if ((ipv6Available || config.m_bUseIPv6) && !host6.empty() && inet_pton(AF_INET6, host6.c_str(), &address6) == 1)
        routes.ipv6_exclusion_routes.push_back({host6, 128});
}

}  // namespace

CKovNetSetup::CKovNetSetup(IKovTunnelHost* service) : m_service(service) {}

CKovNetSetup::~CKovNetSetup() = default;

KovInterfaceSettings CKovNetSetup::BuildSettings(const CClientConfig& config, bool ipv6Available) {
    KovInterfaceSettings out;
    const bool has4 = !config.m_strTunnelIPv4.IsEmpty();
    const bool has6 = !config.m_strTunnelIPv6.IsEmpty();
    if (has4)
        out.ipv4 = std::vector<std::string>{host_part(config.m_strTunnelIPv4)};
    if (has6)
        out.ipv6 = std::vector<std::string>{host_part(config.m_strTunnelIPv6)};
    kovplatform::VpnRouteAssignment& routes = out.routes;
    // The routes of a family are passed whether or not the gateway gives an
    // address of it: the channel holds back the networks of a family the
    // tunnel cannot carry, where without them they would leave by the
    // local network.
    for (const KovRoute4& route : config.m_includeRoutes4) {
        if (route.prefix == 0) {
            // A default route: everything goes through the tunnel, and the
            // other include routes add nothing. A route of address
            // 0.0.0.0 with a longer prefix (0.0.0.0/1, the lower half of
            // a full tunnel sent in halves) is one route among the others.
            routes.ipv4_inclusion_routes.clear();
            routes.ipv4_inclusion_routes.push_back({ipv4_text(route.address), route.prefix});
            break;
        }
        routes.ipv4_inclusion_routes.push_back({ipv4_text(route.address), route.prefix});
    }
    for (const KovRoute4& route : config.m_excludeRoutes4)
        routes.ipv4_exclusion_routes.push_back({ipv4_text(route.address), route.prefix});
    for (const KovRoute6& route : config.m_includeRoutes6)
        routes.ipv6_inclusion_routes.push_back({ipv6_text(route.address), route.prefix});
    if (ipv6Available)
        for (const KovRoute6& route : config.m_excludeRoutes6)
            routes.ipv6_exclusion_routes.push_back({ipv6_text(route.address), route.prefix});
    exclude_gateway(config, ipv6Available, routes);
    // Local subnets stay reachable directly unless the gateway forbids it.
    routes.exclude_local_subnets = !config.m_bDLSA;

    std::optional<std::vector<std::string>> servers;
    if (!config.m_dns.empty()) {
        servers.emplace();
        for (const CString& server : config.m_dns)
            servers->push_back(server.c_str());
    }
    kovplatform::VpnDomainNameAssignment domains;
    auto add = [&](const std::string& name) {
        kovplatform::VpnDomainNameInfo info;
        info.name = name;
        info.type = kovplatform::VpnDomainNameType::Suffix;
        info.dns_servers = servers;
        domains.domain_names.push_back(std::move(info));
    };
    if (config.m_dnsSuffix.empty())
        add(".");
    for (const CString& suffix : config.m_dnsSuffix)
        add(suffix.c_str());
    if (!domains.domain_names.empty())
        out.domains = std::move(domains);
    out.mtu = config.m_mtu != 0 ? config.m_mtu : 1400;
    return out;
}

int CKovNetSetup::InstallClientConfig(CClientConfig* config) {
    if (!config)
        return -1;
    CControlManager* manager = g_controlManager;
    IKovTunnelAgent* sink = manager ? manager->GetAgentSink() : nullptr;
    try {
        // A gateway's answer is checked before it changes the machine.
        const std::string refused = kov_refuse_tunnel_addresses(*config, kov_outer_view(*config));
        if (!refused.empty()) {
            KOV_ERROR("%s\n", refused.c_str());
            if (sink)
                sink->OnConnectionFinished(false, refused.c_str());
            return -1;
        }
        KovInterfaceSettings settings = BuildSettings(*config, sink && sink->IsIPv6AddrAvailable());
        if (sink && sink->StartTunnelTransport(settings.ipv4, settings.ipv6, std::nullopt, settings.routes,
                                               settings.domains, settings.mtu)) {
            KOV_DEBUG("VPN Channel started\n");
            return 0;
        }
        if (sink)
            sink->OnConnectionFinished(false, "Cannot start tunnel.");
        KOV_DEBUG("VPN Channel cannot start\n");
        return -1;
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Exception happens when trying to apply client config, error 0x%X: %s.\n", error.code(), error.what());
        return -1;
    } catch (const std::bad_alloc&) {
        KOV_ERROR("Exception happens when trying to apply client config, error 0x%X: %s.\n", 0x8007000Eu,
                  "allocation error");
        return -1;
    }
}

void CKovNetSetup::UninstallClientConfig() {
    KOV_DEBUG("uninstall client config entered\n");
}
