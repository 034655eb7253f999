/*
 * Turns the tunnel configuration into interface settings (addresses, routes, DNS names, MTU) and
 * asks the agent sink to start the tunnel transport with them. BuildSettings only computes: it
 * reads the configuration and returns a value without touching shared state. InstallClientConfig
 * calls it, drops IPv6 exclusions the device cannot use, and turns the outcome into 0 or -1. A
 * platform error or a failed allocation raised on the way is logged and also ends as -1.
 */
#include "CKovNetSetup.h"

#include <arpa/inet.h>
#include <exception>

#include "CClientConfig.h"
#include "CControlManager.h"
#include "IKovAgentSink.h"
#include "kov_log.h"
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

}  // namespace

CKovNetSetup::CKovNetSetup(CKovMSService* service) : m_service(service) {}

CKovNetSetup::~CKovNetSetup() = default;

// A family's configured routes are used only when the tunnel has an address of that family, so an
// IPv4-only tunnel ignores the IPv6 include and exclude lists.
KovInterfaceSettings CKovNetSetup::BuildSettings(const CClientConfig& config, bool ipv6Available) {
    KovInterfaceSettings out;
    const bool has4 = !config.m_strTunnelIPv4.IsEmpty();
    const bool has6 = !config.m_strTunnelIPv6.IsEmpty();
    if (has4)
        out.ipv4 = std::vector<std::string>{host_part(config.m_strTunnelIPv4)};
    if (has6)
        out.ipv6 = std::vector<std::string>{host_part(config.m_strTunnelIPv6)};
    kovplatform::VpnRouteAssignment& routes = out.routes;
    if (has4) {
        for (const KovRoute4& route : config.m_includeRoutes4) {
            if (route.address == 0) {
                // Everything goes through the tunnel: the other include routes add nothing.
                routes.ipv4_inclusion_routes.clear();
                routes.ipv4_inclusion_routes.push_back({ipv4_text(route.address), route.prefix});
                break;
            }
            routes.ipv4_inclusion_routes.push_back({ipv4_text(route.address), route.prefix});
        }
        for (const KovRoute4& route : config.m_excludeRoutes4)
            routes.ipv4_exclusion_routes.push_back({ipv4_text(route.address), route.prefix});
        // The gateway itself must be reached outside the tunnel, or the tunnel's own packets would
        // be routed back into it. The exclusion covers that single host (/32 or /128) and goes to
        // the family the gateway is reached by, which can be IPv6 even though the tunnel carries
        // IPv4.
        if (!has6) {
            const CString& gateway = config.m_bUseIPv6 ? config.m_strRemoteHostIPv6 : config.m_strRemoteHost;
            if (!gateway.IsEmpty())
                (config.m_bUseIPv6 ? routes.ipv6_exclusion_routes : routes.ipv4_exclusion_routes)
                    .push_back({host_part(gateway), static_cast<uint8_t>(config.m_bUseIPv6 ? 128 : 32)});
        }
    }
    if (has6) {
        for (const KovRoute6& route : config.m_includeRoutes6)
            routes.ipv6_inclusion_routes.push_back({ipv6_text(route.address), route.prefix});
        for (const KovRoute6& route : config.m_excludeRoutes6)
            routes.ipv6_exclusion_routes.push_back({ipv6_text(route.address), route.prefix});
        if (!config.m_strRemoteHostIPv6.IsEmpty())
            routes.ipv6_exclusion_routes.push_back({host_part(config.m_strRemoteHostIPv6), 128});
    }
    // This comes after both families are filled, so it also removes a gateway exclusion added
    // above.
    if (!ipv6Available)
        routes.ipv6_exclusion_routes.clear();
    routes.exclude_local_subnets = true;

    // Every suffix entry below gets this same list. It stays unset, rather than empty, when no DNS
    // server is configured.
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
    // Without configured suffixes one entry for the DNS root is added; each name ends in the root,
    // so the tunnel's servers then apply to all names.
    if (config.m_dnsSuffix.empty())
        add(".");
    for (const CString& suffix : config.m_dnsSuffix)
        add(suffix.c_str());
    if (!domains.domain_names.empty())
        out.domains = std::move(domains);
    // An MTU of 0 means that none was configured.
    out.mtu = config.m_mtu != 0 ? config.m_mtu : 1400;
    return out;
}

// Returns 0 once the sink has started the transport. Without a manager or a sink there is nothing
// to start, and the result is -1.
int CKovNetSetup::InstallClientConfig(CClientConfig* config) {
    if (!config)
        return -1;
    CControlManager* manager = g_controlManager;
    IKovAgentSink* sink = manager ? manager->GetAgentSink() : nullptr;
    try {
        // Passing true keeps the IPv6 exclusions for now, so the sink is asked about the device's
        // addresses only when there is something to drop. A missing sink counts as no IPv6.
        KovInterfaceSettings settings = BuildSettings(*config, true);
        // IPv6 exclusions only where the device itself has IPv6.
        if (!settings.routes.ipv6_exclusion_routes.empty() && !(sink && sink->IsIPv6AddrAvailable()))
            settings.routes.ipv6_exclusion_routes.clear();
        if (sink && sink->StartTunnelTransport(settings.ipv4, settings.ipv6, std::nullopt, settings.routes,
                                               settings.domains, settings.mtu)) {
            KOV_DEBUG("VPN Channel started\n");
            return 0;
        }
        // A refused start is passed on to the sink, so that the platform's waiting connect ends
        // with a message.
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
