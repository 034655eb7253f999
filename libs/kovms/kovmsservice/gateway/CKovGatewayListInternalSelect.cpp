// Which internal gateways serve the device: the configured internal gateways
// whose source address lists hold the device's source address toward the
// internal host detection address (or that have no lists at all), then the
// gateways that DHCP options name, unless the source selection already chose
// them.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "tunnel/CControlManager.h"
#include "config/CKovCfgGateway.h"
#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "gateway/kov_gateway_host.h"
#include "config/CKovPortalCfg.h"
#include "kov_connect_cancel.h"
#include "kov_log.h"
#include "kov_os_types.h"

namespace {

// The local address the system uses toward remote (16 bytes; IPv4 in bytes
// 12 to 15); false when remote is empty or there is no route.
bool source_address_toward(const CKovGatewayList& list, const CString& remote, unsigned char address[16]) {
    // An empty remote ends the test before the lookup is called. The length is taken only because
    // the call needs somewhere to put it.
    int length = 0;
    return !remote.IsEmpty() && list.m_sourceAddressToward(remote.c_str(), address, &length);
}

// A missing list counts as an empty one, and both families must be without entries. A gateway with
// only an IPv6 list is therefore not open to every device.
bool lists_empty(const CKovCfgGateway& entry) {
    return (!entry.m_pVecIpV4List || entry.m_pVecIpV4List->empty()) &&
           (!entry.m_pVecIpV6List || entry.m_pVecIpV6List->empty());
}

// The IPv4 and IPv6 address texts a host name resolves to (the first of
// each family); false when it does not resolve.
bool resolve_host(const std::string& host, std::string& ipv4, std::string& ipv6) {
    // Both families are asked for in one call. Fixing the socket type avoids getting each address
    // once per type, and the port only fills the results, from which nothing but the address is
    // read.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    const int error = kov_getaddrinfo_abortable(host.c_str(), "443", &hints, &results);
    if (error != 0) {
        KOV_INFO("kov_get_ip_by_host() getaddrinfo failed with error code (%d)!\n", error);
        return false;
    }
    // The first address of each family wins because a text already filled is not overwritten, so
    // callers must pass both strings empty.
    for (addrinfo* it = results; it; it = it->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (it->ai_family == AF_INET && ipv4.empty() &&
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ai_addr)->sin_addr, text, sizeof text))
            ipv4 = text;
        else if (it->ai_family == AF_INET6 && ipv6.empty() &&
                 inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ai_addr)->sin6_addr, text, sizeof text))
            ipv6 = text;
    }
    freeaddrinfo(results);
    // One family is enough; the other text then stays empty.
    return !ipv4.empty() || !ipv6.empty();
}

// An IPv6 address text without its prefix length.
std::string without_prefix(const char* text) {
    // A null text gives an empty string, and "2001:db8::5/64" gives "2001:db8::5".
    std::string bare = text ? text : "";
    if (size_t slash = bare.find('/'); slash != std::string::npos)
        bare.resize(slash);
    return bare;
}

}  // namespace

// Returns false only when the gateway cannot be allocated. It joins m_internal after its
// configuration has been parsed, with the service already attached and the address family
// preference set.
bool CKovGatewayList::AddInternalFromEntry(const CKovCfgGateway* entry) {
    auto* gateway = new (std::nothrow) CKovGateway();
    if (!gateway) {
        KOV_ERROR("m_igws = new CKovGateway[nIgwCnt + nCntByDhcpOpt] assertion failed with error %d!\n", errno);
        return false;
    }
    if (m_service)
        m_service->AttachGateway(*gateway);
    gateway->m_bUseIpv6 = gateway->m_bUseIpv6Actual = ServicePrefersIpv6() ? 1 : 0;
    gateway->ParseCfg(entry, true);
    m_internal.push_back(gateway);
    return true;
}

// Returns -1 only when allocation fails for a configured gateway, and those added before it stay
// in the list. 0 also covers a missing configuration and the case that nothing was selected, so
// the result does not tell whether any gateway was found.
int CKovGatewayList::SelectInternalGateways(CKovPortalCfg* cfg) {
    if (!cfg || !m_service)
        return 0;
    // Held for the whole selection, so the helpers that add to m_internal rely on it and do not
    // lock themselves. It also spans the host name lookups for the DHCP gateways.
    std::lock_guard lock(m_lock);
    const CKovInternalHostDetection& ihd = cfg->GetInternalHostDetection();
    const KovPortalAddress& portal = m_service->Portal().Address();
    // The configured detection address comes first; without one, the portal's resolved address of
    // the same family stands in. The IPv6 address is chosen the same way.
    const CString remoteV4 = ihd.GetIpAddress() && ihd.GetIpAddress()[0] ? CString(ihd.GetIpAddress())
                                                                         : portal.ResolvedIpv4();
    const CString remoteV6 = ihd.GetIpv6Address() && ihd.GetIpv6Address()[0] ? CString(ihd.GetIpv6Address())
                                                                              : portal.ResolvedIpv6();
    unsigned char sourceV4[16] = {};
    unsigned char sourceV6[16] = {};
    const bool haveV4 = source_address_toward(*this, remoteV4, sourceV4);
    if (!haveV4)
        KOV_DEBUG("SelectInternalGateways - failed to retrieve client source ip!\n");
    const bool haveV6 = source_address_toward(*this, remoteV6, sourceV6);
    if (!haveV6)
        KOV_DEBUG("SelectInternalGateways - failed to retrieve client source ipv6!\n");
    // With no source address, only gateways without lists can be selected. The wish for a new
    // parse is withdrawn as soon as one configured gateway is selected below.
    if (!haveV4 && !haveV6)
        m_service->GatewayChoice().WantListReparse(true);

    const int count = cfg->GetInternalGatewayCount();
    for (int i = 0; i < count; ++i) {
        const CKovCfgGateway* entry = cfg->GetGatewayEntry(i);
        if (!entry)
            continue;
        // Each family counts only if its source address was found. A device with just an IPv4
        // source does not match a gateway that has only an IPv6 list.
        const bool selected = (haveV4 && entry->IsInSourceIpList(sourceV4, true)) ||
                              (haveV6 && entry->IsInSourceIpList(sourceV6, false)) || lists_empty(*entry);
        if (!selected)
            continue;
        if (!AddInternalFromEntry(entry))
            return -1;
        m_service->GatewayChoice().WantListReparse(false);
    }
    // Has to follow the loop, because duplicates are found by comparing with the gateways already
    // in m_internal.
    AddDhcpNamedGateways(cfg);
    if (m_service->GatewayChoice().ListReparseWanted())
        KOV_DEBUG("Need to re-parse gateway list\n");
    return 0;
}

void CKovGatewayList::AddDhcpNamedGateways(CKovPortalCfg* cfg) {
    CControlManager* manager = g_controlManager;
    const bool clientReadsOptions =
        manager && (manager->IsClientOsWindows() || manager->GetOsType() == KOV_OS_TYPE_MAC);
    // The configuration must turn DHCP options on and list their codes, and the client must be
    // Windows or the KOV_OS_TYPE_MAC type.
    if (!cfg->m_bDhcpOptionInUse || !cfg->m_pVecOptCodeList || !clientReadsOptions)
        return;
    const std::vector<std::string> hosts = ReadDhcpOptionGateways(*cfg->m_pVecOptCodeList);
    // One spare entry per option code: at most that many gateways.
    const size_t spare = cfg->m_pVecOptCodeList->size();
    // The limit applies to positions in hosts, not to gateways added. With two codes and three
    // hosts, an unresolved first host still uses up a place, and the third is not looked at.
    for (size_t j = 0; j < hosts.size() && j < spare; ++j) {
        const std::string& host = hosts[j];
        std::string ipv4, ipv6;
        if (!resolve_host(host, ipv4, ipv6)) {
            KOV_ERROR("CKovGatewayList::SelectInternalGateways() - failed to kov_get_ip_by_host() for host=%s, "
                      "skip!\n",
                      host.c_str());
            continue;
        }
        // Compares by address, not by name. Gateways added earlier in this loop are in m_internal
        // too, so two names for one address give a single gateway.
        bool takenV4 = false, takenV6 = false;
        for (const CKovGateway* selected : m_internal) {
            // An unresolved family is left out of the comparison, so an empty text cannot match a
            // gateway that has no address of that family.
            takenV4 = takenV4 || (!ipv4.empty() && selected->m_pszRemoteHost && ipv4 == selected->m_pszRemoteHost);
            takenV6 = takenV6 || (!ipv6.empty() && ipv6 == without_prefix(selected->m_szRemoteHostV6));
        }
        if (takenV4 || takenV6) {
            const char* which = takenV4 && takenV6 ? "v4 or v6" : takenV4 ? "IPv4" : "IPv6";
            KOV_DEBUG("CKovGatewayList::SelectInternalGateways() - gateway = %s is already selected by source IP "
                      "selection, %s!\n",
                      host.c_str(), which);
            KOV_DEBUG("CKovGatewayList::SelectInternalGateways() - gateway = %s is already selected by source IP "
                      "selection!\n",
                      host.c_str());
            continue;
        }
        KOV_DEBUG("CKovGatewayList::SelectInternalGateways() - gateway = %s, IPv4=%s, IPv6=%s\n", host.c_str(),
                  ipv4.c_str(), ipv6.c_str());
        // An entry of its own: the configuration is shared with other
        // threads and stays as it was parsed.
        CKovCfgGateway entry;
        // Any result but 0 is a failure and skips only this host. A null pointer stands for no
        // IPv6 address.
        if (entry.SetData(host.c_str(), "Selected by DHCP options", 1, true, false,
                          ipv6.empty() ? nullptr : ipv6.c_str(), false) != 0) {
            KOV_ERROR("CKovGatewayList::SelectInternalGateways() - failed to initialize pCfgDhcpGW for host=%s, "
                      "skip!\n",
                      host.c_str());
            continue;
        }
        // A failed allocation ends the DHCP part only: the gateways added so far stay, and
        // SelectInternalGateways still returns 0.
        if (!AddInternalFromEntry(&entry))
            return;
    }
}
