// How a gateway is reached: its host resolved into address texts, the
// address family chosen, the local source address toward it, the preferred
// tunnel addresses saved for the user, and what later answers report (the
// connected address, the firewall version, the private IPv6 address).
#include "gateway/CKovGateway.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tunnel/CControlManager.h"
#include "gateway/kov_gateway_record_host.h"
#include "gateway/kov_preferred_ip_name.h"
#include "CKovRegKey.h"
#include "kov_connect_cancel.h"
#include "kov_host_text.h"
#include "gateway/kov_ipv4_mapped.h"
#include "kov_log.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"
#include "kov_os_types.h"
#include "kov_text.h"

namespace {

// Deleter for unique_ptr, which skips it for a null pointer. A failed lookup that leaves the list
// pointer null therefore needs no special case before the pointer is wrapped.
struct AddrInfoFree {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// A socket closed when it goes.
struct Socket {
    int fd;
    // The descriptor may be -1 when socket() fails, so users test fd before using it and the
    // destructor skips closing it. Copying is disabled because two owners would close the same
    // descriptor, and the second close could hit one that had been reused meanwhile.
    explicit Socket(int family) : fd(socket(family, SOCK_DGRAM, 0)) {}
    ~Socket() {
        if (fd >= 0)
            close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

// Frees the old text before copying the new one, so text must not point into the buffer that slot
// holds. The slot must be null or own an array from new[]; a null text leaves it null.
void replace_text(char*& slot, const char* text) {
    delete[] slot;
    slot = text ? kov_strdup(text) : nullptr;
}

// The IPv6 text without a "/prefix" into out (16 bytes); true when it is an
// IPv6 address.
bool ipv6_from_text(const char* text, unsigned char out[16]) {
    if (is_empty(text))
        return false;
    std::string address = text;
    // inet_pton rejects a prefix length, so it is cut off first: "2001:db8::5/64" has its slash at
    // index 11 and becomes "2001:db8::5". When false is returned, out holds nothing usable, and a
    // caller that needs a defined value clears it.
    size_t slash = address.find('/');
    if (slash != std::string::npos)
        address.resize(slash);
    return inet_pton(AF_INET6, address.c_str(), out) == 1;
}


}  // namespace

bool kov_print_socket_address(const unsigned char address[16], char* out, size_t size) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(address, mapped, sizeof mapped) == 0)
        return inet_ntop(AF_INET, address + 12, out, static_cast<socklen_t>(size)) != nullptr;
    return inet_ntop(AF_INET6, address, out, static_cast<socklen_t>(size)) != nullptr;
}

namespace {

// "name:port" or "[address]:port": the host alone stays in host, and a
// valid port goes into port.
void split_host_port(char* host, const char* configured, uint16_t& port) {
    // An unbracketed IPv6 text keeps all its colons, since none of them can be told from a port
    // separator. The port keeps the caller's value when none is given or it lies outside 1 to
    // 65535: with 443 preset, "vpn.example.com:8443" yields 8443, while ":70000" leaves 443.
    if (!kov_is_ipv6_address(host)) {
        char* colon = std::strchr(host, ':');
        if (colon) {
            *colon = '\0';
            long number = std::strtol(colon + 1, nullptr, 10);
            if (number > 0 && number <= 65535)
                port = static_cast<uint16_t>(number);
            else
                KOV_ERROR("Invalid port in gateway host %s\n", configured);
        }
    } else if (host[0] == '[') {
        // "[address]:port": the address without brackets, then the port.
        char* close = std::strchr(host, ']');
        if (close) {
            if (close[1] == ':') {
                long number = std::strtol(close + 2, nullptr, 10);
                if (number > 0 && number <= 65535)
                    port = static_cast<uint16_t>(number);
            }
            *close = '\0';
            // The port is read before this move, because close would no longer point at the
            // bracket afterwards. For "[2001:db8::1]:8443" the port becomes 8443 and the host
            // "2001:db8::1". The ranges overlap, hence memmove, and the extra byte carries the
            // terminator along.
            std::memmove(host, host + 1, std::strlen(host + 1) + 1);
        }
    }
}

// The first IPv4 and the first IPv6 address of the resolution become the
// gateway's remote addresses.
void take_resolved_addresses(CKovGateway& gateway, const addrinfo* found, const char* host, bool literal4) {
    // A flag is set after its family's address has converted, so an entry that fails leaves room
    // for a later one of the same family. Once set, further entries of that family are ignored,
    // which makes the resolver's order decide.
    bool haveV4 = false;
    bool haveV6 = false;
    int index = 0;
    for (const addrinfo* it = found; it; it = it->ai_next, ++index) {
        KOV_DUMP("index %d res->ai_family %d\n", index, it->ai_family);
        char text[INET6_ADDRSTRLEN] = {};
        if (it->ai_family == AF_INET && !haveV4) {
            auto* address = reinterpret_cast<sockaddr_in*>(it->ai_addr);
            if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) {
                KOV_ERROR("Host %s, family %d, port %d, addr 0x%08X\n", host, it->ai_family, ntohs(address->sin_port),
                          ntohl(address->sin_addr.s_addr));
                continue;
            }
            haveV4 = true;
            replace_text(gateway.m_pszRemoteHost, text);
            replace_text(gateway.m_pszConfiguredHost, text);
            if (gateway.m_bHostIsName)
                KOV_DEBUG("Gateway %s ipv4 address is %s\n", host, text);
            else
                KOV_DEBUG("Set Gateway ipv4 remote address as %s\n", text);
        } else if (it->ai_family == AF_INET6 && !haveV6) {
            auto* address = reinterpret_cast<sockaddr_in6*>(it->ai_addr);
            if (!inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text)) {
                KOV_ERROR("Failed to inet_ntop for gateway %s\n", host);
                continue;
            }
            haveV6 = true;
            kov_strlcpy(gateway.m_szRemoteHostV6, text, sizeof gateway.m_szRemoteHostV6);
            replace_text(gateway.m_pszIPv6Host, text);
            if (gateway.m_bHostIsName)
                KOV_DEBUG("Gateway %s ipv6 address is %s\n", host, text);
            else
                KOV_DEBUG("Set Gateway ipv6 remote address as %s\n", text);
            // The configured host was an IPv4 literal, yet the resolver returned an IPv6 address
            // for it, as happens on networks that reach IPv4 through synthesized IPv6 addresses.
            // The gateway is then switched to IPv6 and treated like a resolved name.
            if (literal4) {
                gateway.m_bIpv4MappedIpv6 = 1;
                gateway.m_bUseIpv6 = 1;
                gateway.m_bHostIsName = 1;
                KOV_DEBUG("Gateway %s ipv4 mapped to ipv6\n", host);
            }
        }
    }
}

}  // namespace

// Splits the configured host, resolves it, derives the address texts and finally picks the family.
// False means that neither family has a remote address after the lookup; a missing host skips the
// lookup and gives true. It can run again on the same record, as check_remote_address does when a
// text does not convert.
bool CKovGateway::ProcessGatewayItemHost() {
    m_bHostProcessed = 1;
    m_nPort = 443;
    replace_text(m_pszIPv4Address, nullptr);
    replace_text(m_pszIPv6Address, nullptr);
    KOV_DUMP("Process gateway: host %s, description %s\n", GetHost(), m_szDescription);
    m_szRemoteHostV6[0] = '\0';
    // The IPv6 address known so far is carried over before the lookup, and an IPv6 entry in the
    // result overwrites it. Without such an entry the carried text still counts as a remote
    // address below, so the result stays true.
    if (!is_empty(m_pszIPv6Host)) {
        kov_strlcpy(m_szRemoteHostV6, m_pszIPv6Host, sizeof m_szRemoteHostV6);
        KOV_DEBUG("gateway %s ipv6 remote host address %s\n", GetHost(), m_szRemoteHostV6);
    } else {
        KOV_DEBUG("Skip setting gateway %s's ipv6 remote host ip address\n", GetHost());
    }

    m_bHostIsName = 0;
    bool result = true;
    if (m_pszHost) {
        char host[256] = {};
        kov_strlcpy(host, m_pszHost, sizeof host);
        split_host_port(host, m_pszHost, m_nPort);
        replace_text(m_pszServerName, host);
        if (!m_pszServerName)
            KOV_ERROR("Failed to allocate memory. returns FALSE.\n");

        replace_text(m_pszRemoteHost, nullptr);
        // These tests need the host without its port and brackets, hence after split_host_port. A
        // name drops the addresses of an earlier lookup so that they cannot outlive it, while a
        // literal keeps its configured texts unless the lookup replaces them.
        const bool literal4 = kov_is_ipv4(host);
        const bool literal6 = !literal4 && kov_is_ipv6_address(host);
        if (!literal4 && !literal6) {
            m_bHostIsName = 1;
            replace_text(m_pszConfiguredHost, nullptr);
            replace_text(m_pszIPv6Host, nullptr);
        }

        KOV_DEBUG("getaddrinfo host.GetString() %s \n", host);
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        // The service "443" merely completes the query: the addresses are taken from the result,
        // and the port to connect to stays in m_nPort. SOCK_STREAM keeps the resolver from listing
        // the same address once per socket type.
        int rc = kov_getaddrinfo_abortable(host, "443", &hints, &found);
        std::unique_ptr<addrinfo, AddrInfoFree> list(found);
        if (rc != 0) {
            KOV_ERROR("getaddrinfo of %s failed with error %d(%s)\n", host, rc, gai_strerror(rc));
            replace_text(m_pszRemoteHost, nullptr);
            if (m_bHostIsName)
                replace_text(m_pszConfiguredHost, nullptr);
        } else {
            take_resolved_addresses(*this, found, host, literal4);
        }
        if (is_empty(m_pszRemoteHost) && !m_szRemoteHostV6[0]) {
            // The host text stands in for the missing address. If it is a name,
            // check_remote_address later fails to convert it, gets INADDR_NONE and resolves once
            // more, so a gateway that was unresolvable at first gets a second chance.
            replace_text(m_pszRemoteHost, host);
            m_strLastError += "DNS resolve failed";
            result = false;
        }
    }

    ConvertHostV4ToWChar();
    // The bracketed text is built before ConvertHostV6BToWChar copies it, and the family choice
    // below reads that copy. Changing the order would let the choice work on the cleared
    // m_pszIPv6Address.
    MakeBracketedHostV6();
    ConvertHostV6BToWChar();

    // A second character of ']' means the brackets are empty. IPv6 is kept when its text exists
    // and it was either preferred already or there is no IPv4 text: a dual-stack gateway with
    // m_bUseIpv6 at 0 stays on IPv4, an IPv6-only one goes to 1. The two corrections that follow
    // compare this with the remote addresses really held.
    const bool noIpv6 = is_empty(m_pszIPv6Address) || m_pszIPv6Address[1] == ']';
    m_bUseIpv6 = (noIpv6 || (!m_bUseIpv6 && m_pszIPv4Address)) ? 0 : 1;
    if (m_bUseIpv6 && !m_szRemoteHostV6[0] && m_pszRemoteHost) {
        KOV_DEBUG("Change m_bUseIpv6 to false\n");
        m_bUseIpv6 = 0;
    } else if (!m_bUseIpv6 && !m_pszRemoteHost && m_szRemoteHostV6[0]) {
        KOV_DEBUG("Change m_bUseIpv6 to true\n");
        m_bUseIpv6 = 1;
    }
    KOV_DEBUG("Gateway %s(%s): ipv4 %s, ipv6 %s, FQDN %s\n", GetHost(), m_pszServerName ? m_pszServerName : "",
              m_pszRemoteHost ? "yes" : "no", m_szRemoteHostV6[0] ? "yes" : "no", m_bHostIsName ? "yes" : "no");
    return result;
}

void CKovGateway::ConvertHostV4ToWChar() { replace_text(m_pszIPv4Address, m_pszConfiguredHost); }

// Rebuilds the bracketed form from m_pszIPv6Host, for example "2001:db8::1" into "[2001:db8::1]".
// It has to be called again whenever m_pszIPv6Host changes, as RetrieveConnectedIP does; an empty
// source clears the bracketed text.
void CKovGateway::MakeBracketedHostV6() {
    if (is_empty(m_pszIPv6Host)) {
        replace_text(m_pszIPv6HostBracketed, nullptr);
        return;
    }
    char plain[KOV_GW_IPV6_TEXT_SIZE] = {};
    kov_strlcpy(plain, m_pszIPv6Host, sizeof plain);
    std::string bracketed = std::string("[") + plain + "]";
    replace_text(m_pszIPv6HostBracketed, bracketed.c_str());
}

void CKovGateway::ConvertHostV6BToWChar() { replace_text(m_pszIPv6Address, m_pszIPv6HostBracketed); }

// Returns the remote address of the preferred family, or else of the other one, and then flips
// m_bUseIpv6 to match the text returned. The result is not null; it is empty when no address is
// known. It points into this record, so a new resolution or a connected address can invalidate or
// change it.
const char* CKovGateway::PickIP() {
    if (m_bUseIpv6) {
        if (m_szRemoteHostV6[0])
            return m_szRemoteHostV6;
        if (m_pszRemoteHost) {
            m_bUseIpv6 = 0;
            KOV_DEBUG("Set perfer ipv6 to false for %s\n", GetHost());
            return m_pszRemoteHost;
        }
    } else {
        if (m_pszRemoteHost)
            return m_pszRemoteHost;
        if (m_szRemoteHostV6[0]) {
            m_bUseIpv6 = 1;
            KOV_DEBUG("Set perfer ipv6 to true for %s\n", GetHost());
            return m_szRemoteHostV6;
        }
    }
    KOV_ERROR("Both ipv6 and ipv4 are NULL\n");
    return "";
}

namespace {

// Checks the remote address of the family asked for, switching to the other
// family when only that one is known and resolving the host once more when
// the text does not convert (not behind a proxy, which is reached instead).
// Sets the gateway's remote address numbers; false when there is none.
bool check_remote_address(CKovGateway& gateway, bool useIpv6, bool viaProxy) {
    // Bounds the loop to two passes: the first failed conversion triggers one new resolution, the
    // second gives up. A family switch changes the local useIpv6 and leaves the gateway's own
    // preference alone.
    bool resolvedAgain = false;
    for (;;) {
        if (!useIpv6 && is_empty(gateway.m_pszRemoteHost)) {
            if (!gateway.m_szRemoteHostV6[0]) {
                KOV_ERROR("GetClientIpForGateway(): invalid remote host for gateway %s.\n", gateway.GetHost());
                return false;
            }
            KOV_DEBUG("GetClientIpForGateway set bUseIpv6 to true\n");
            useIpv6 = true;
        } else if (useIpv6 && !gateway.m_szRemoteHostV6[0]) {
            if (is_empty(gateway.m_pszRemoteHost)) {
                KOV_ERROR("GetClientIpForGateway(): invalid ipv6 remote host for gateway %s.\n",
                          gateway.m_pszIPv6Host ? gateway.m_pszIPv6Host : "");
                return false;
            }
            KOV_DEBUG("GetClientIpForGateway set bUseIpv6 to false\n");
            useIpv6 = false;
        }
        gateway.m_nRemoteIP = 0;
        if (!is_empty(gateway.m_pszRemoteHost)) {
            in_addr address{};
            // The number stays in network byte order. Zero means there is no IPv4 text and
            // INADDR_NONE that the text did not convert; ipv4_probe_target refuses both.
            gateway.m_nRemoteIP =
                inet_pton(AF_INET, gateway.m_pszRemoteHost, &address) == 1 ? address.s_addr : INADDR_NONE;
        }
        const bool haveV6 = ipv6_from_text(gateway.m_szRemoteHostV6, gateway.m_remoteIPv6);
        if (!haveV6)
            std::memset(gateway.m_remoteIPv6, 0, sizeof gateway.m_remoteIPv6);
        const bool invalid = useIpv6 ? !haveV6 : gateway.m_nRemoteIP == INADDR_NONE;
        if (!invalid)
            return true;
        // With a proxy the IPv4 probe aims at the proxy, so a gateway name that did not convert is
        // no obstacle. The remote number may then still be INADDR_NONE on success.
        if (viaProxy) {
            KOV_DEBUG("Proxy exists\n");
            return true;
        }
        if (resolvedAgain) {
            KOV_ERROR("Failed to convert remote host %s of gateway %s.\n",
                      useIpv6 ? gateway.m_szRemoteHostV6 : (gateway.m_pszRemoteHost ? gateway.m_pszRemoteHost : ""),
                      gateway.GetHost());
            return false;
        }
        KOV_DEBUG("Do ProcessGatewayItemHost again\n");
        // The return value is not used because the next pass judges the refreshed texts itself,
        // including a possible switch of family.
        gateway.ProcessGatewayItemHost();
        resolvedAgain = true;
    }
}

// The two failures have different effects. After invalid, GetClientIpForGateway still tries IPv6;
// after unresolved, it stops and returns 0.
enum class ProbeTarget { set, invalid, unresolved };

// Where the IPv4 source probe is aimed: the proxy when there is one (its
// name resolved), else the gateway.
ProbeTarget ipv4_probe_target(const CKovGateway& gateway, bool viaProxy, const ProxyParams& proxy,
                              sockaddr_in& destination) {
    // Without a proxy the port set by the caller stays in place, and m_nRemoteIP can be assigned
    // directly because it is already in network byte order.
    if (!viaProxy) {
        destination.sin_addr.s_addr = gateway.m_nRemoteIP;
        const bool valid = gateway.m_nRemoteIP != 0 && gateway.m_nRemoteIP != INADDR_NONE;
        return valid ? ProbeTarget::set : ProbeTarget::invalid;
    }
    char host[249] = {};
    const char* text = proxy.host;
    if (text[0] == '[') {
        kov_strlcpy(host, text + 1, sizeof host);
        char* close = std::strrchr(host, ']');
        if (close)
            *close = '\0';
    } else {
        kov_strlcpy(host, text, sizeof host);
    }
    bool valid = false;
    if (host[0] >= '1' && host[0] <= '9') {
        valid = inet_pton(AF_INET, host, &destination.sin_addr) == 1;
    } else {
        addrinfo hints{};
        // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid. The
        // first entry of the list is taken.
        hints.ai_family = AF_INET;
        addrinfo* found = nullptr;
        if (kov_getaddrinfo_abortable(host, nullptr, &hints, &found) != 0 || !found) {
            KOV_ERROR("Failed to resolve proxy %s\n", host);
            return ProbeTarget::unresolved;
        }
        std::unique_ptr<addrinfo, AddrInfoFree> list(found);
        destination.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        valid = true;
    }
    destination.sin_port = htons(proxy.port);
    return valid ? ProbeTarget::set : ProbeTarget::invalid;
}

// The IPv4 part: the local address the system picks toward the gateway (or
// its proxy) becomes the gateway's client address. unresolved when the
// proxy's name does not resolve.
enum class Probe { found, none, unresolved };
Probe probe_client_ipv4(CKovGateway& gateway, bool viaProxy, const ProxyParams& proxy) {
    KOV_DEBUG("GetClientIpForGateway %s\n", gateway.m_pszRemoteHost);
    Socket udp(AF_INET);
    if (udp.fd < 0) {
        KOV_ERROR("Failed to create UDP socket: %s\n", std::strerror(errno));
        return Probe::none;
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(443);
    const ProbeTarget target = ipv4_probe_target(gateway, viaProxy, proxy, destination);
    if (target == ProbeTarget::unresolved)
        return Probe::unresolved;
    if (target == ProbeTarget::invalid) {
        KOV_ERROR("Failed to convert gateway %s.\n", gateway.GetHost());
        return Probe::none;
    }
    // Connecting a UDP socket sends no packet. It makes the system choose a route and bind the
    // matching source address, which getsockname then reports, so the gateway need not answer. A
    // missing route shows up here as an error.
    if (connect(udp.fd, reinterpret_cast<sockaddr*>(&destination), sizeof destination) != 0) {
        KOV_ERROR("Failed to associate UDP socket with gateway IP %s: %s\n", gateway.m_pszRemoteHost,
                  std::strerror(errno));
        return Probe::none;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(udp.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_addr.s_addr == 0) {
        KOV_ERROR("Failed to retreive source IP from UDP socket %s\n", gateway.m_pszRemoteHost);
        return Probe::none;
    }
    gateway.m_nClientIP = local.sin_addr.s_addr;
    inet_ntop(AF_INET, &local.sin_addr, gateway.m_szClientIP, sizeof gateway.m_szClientIP);
    KOV_DEBUG("Gateway: %s, client IP: %s\n", gateway.GetHost(), gateway.m_szClientIP);
    return Probe::found;
}

// The IPv6 part: the local address the system picks toward the gateway's
// IPv6 address becomes the gateway's client IPv6 address.
bool probe_client_ipv6(CKovGateway& gateway) {
    // Uses the same connect and getsockname technique as the IPv4 probe, but aims at the gateway
    // itself even when a proxy is configured. A false result does not undo a source address found
    // over IPv4.
    Socket udp(AF_INET6);
    if (udp.fd < 0) {
        KOV_ERROR("Failed to create UDP socket: %s\n", std::strerror(errno));
        return false;
    }
    if (!ipv6_from_text(gateway.m_szRemoteHostV6, gateway.m_remoteIPv6)) {
        KOV_DEBUG("Gateway %s does not have ipv6 address.\n", gateway.GetHost());
        return false;
    }
    sockaddr_in6 destination{};
    destination.sin6_family = AF_INET6;
    destination.sin6_port = htons(443);
    std::memcpy(&destination.sin6_addr, gateway.m_remoteIPv6, 16);
    if (connect(udp.fd, reinterpret_cast<sockaddr*>(&destination), sizeof destination) != 0) {
        KOV_ERROR("Failed to associate UDP socket with gateway IPv6 %s: %s\n", gateway.m_szRemoteHostV6,
                  std::strerror(errno));
        return false;
    }
    sockaddr_in6 local{};
    socklen_t length = sizeof local;
    if (getsockname(udp.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        KOV_ERROR("Failed to retreive source IPv6 from UDP socket %s\n", gateway.m_szRemoteHostV6);
        return false;
    }
    std::memcpy(gateway.m_clientIPv6, &local.sin6_addr, 16);
    // Printing through this helper shows an IPv4-mapped source address in dotted IPv4 form, while
    // m_clientIPv6 keeps the full 16 bytes.
    kov_print_socket_address(gateway.m_clientIPv6, gateway.m_szClientIPv6, sizeof gateway.m_szClientIPv6);
    KOV_DEBUG("Gateway: %s, client IPv6: %s\n", gateway.GetHost(), gateway.m_szClientIPv6);
    return true;
}

}  // namespace

// Checks the remote address, then probes both families as far as their texts exist; one source
// address found is enough for 1. On ChromeOS it reports success at once and leaves the address
// fields untouched.
int CKovGateway::GetClientIpForGateway(bool useIpv6) {
    CControlManager* manager = g_controlManager;
    if (manager && manager->GetOsType() == KOV_OS_TYPE_CHROME)
        return 1;
    KOV_DUMP("GetClientIpForGateway: bUseIpv6 is %d\n", useIpv6 ? 1 : 0);
    ProxyParams proxy{};
    const bool viaProxy = GetProxy(proxy);
    if (!check_remote_address(*this, useIpv6, viaProxy)) {
        // The proxy record holds a password in plain form, so it is wiped on each way out after
        // GetProxy. A new early return in this method needs the same wipe.
        kov_wipe_bytes(&proxy, sizeof proxy);
        return 0;
    }
    bool success = false;
    if (m_pszRemoteHost) {
        const Probe probe = probe_client_ipv4(*this, viaProxy, proxy);
        if (probe == Probe::unresolved) {
            kov_wipe_bytes(&proxy, sizeof proxy);
            return 0;
        }
        success = probe == Probe::found;
    }
    kov_wipe_bytes(&proxy, sizeof proxy);
    if (m_szRemoteHostV6[0] && probe_client_ipv6(*this))
        success = true;
    return success ? 1 : 0;
}

// The service's preferred address, else the value saved for this user and
// gateway (empty when missing).
static CString read_preferred(const CString& fromService, const char* prefix, const char* user,
                              const char* remoteHost) {
    if (!fromService.IsEmpty())
        return fromService;
    char value[256] = {};
    // The buffer starts empty, so a PlatformError is logged and the callers simply get no
    // preferred address instead of an exception.
    try {
        CKovRegKey key("KovQvS", 1);
        key.GetRegValue(kov_preferred_ip_value_name(prefix, user, remoteHost).c_str(), value, sizeof value);
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot read the preferred address, error 0x%X: %s\n", error.code(), error.what());
    }
    return CString(value);
}

// The saved value is looked up under the user and m_pszRemoteHost, so the host should be resolved
// first; a changed remote address selects another entry. Without a service object the lookup goes
// straight to the saved value.
void CKovGateway::GetPreferredIP(const char* user) {
    m_strPreferredIP = read_preferred(m_host ? m_host->GatewayChoice().PreferredTunnelIpv4() : CString(), "PreferredIP_", user,
                                      m_pszRemoteHost);
    KOV_DEBUG("Get preferred IPv4 %s for gateway %s and user %s\n", m_strPreferredIP.c_str(), GetHost(),
              user ? user : "");
}

void CKovGateway::GetPreferredIPV6(const char* user) {
    // The IPv6 preference is also filed under m_pszRemoteHost, not under the gateway's IPv6 text.
    // Both families thus share the same gateway key and differ in the prefix.
    m_strPreferredIPv6 = read_preferred(m_host ? m_host->GatewayChoice().PreferredTunnelIpv6() : CString(), "PreferredIPV6_", user,
                                        m_pszRemoteHost);
    KOV_DEBUG("Get preferred IPv6 %s for gateway %s and user %s\n", m_strPreferredIPv6.c_str(), GetHost(),
              user ? user : "");
}

// Replaces the remote address of the text's own family, so a later PickIP can return it, and
// leaves m_bUseIpv6 as it was. An empty text clears the connected address but keeps the remote
// addresses.
void CKovGateway::SetConnectedGwIp(const char* text) {
    m_strConnectedGwIp = text ? text : "";
    if (is_empty(text)) {
        KOV_DEBUG("There is no connected-gw-ip configured\n");
        return;
    }
    KOV_DEBUG("Connected-gw-ip is %s\n", text);
    if (kov_is_ipv6_address(text)) {
        kov_strlcpy(m_szRemoteHostV6, text, sizeof m_szRemoteHostV6);
        if (!ipv6_from_text(text, m_remoteIPv6))
            KOV_ERROR("Failed to convert connected gw's ipv6 address %s\n", text);
    } else {
        replace_text(m_pszRemoteHost, text);
        in_addr address{};
        m_nRemoteIP = inet_pton(AF_INET, text, &address) == 1 ? address.s_addr : INADDR_NONE;
    }
}

int CKovGateway::RetrieveConnectedIP(const char* text) {
    if (is_empty(text) || text[0] == '0')
        return 1;
    m_bUseConnectedIP = 1;
    m_strConnectedGwIp = text;
    KOV_DEBUG("m_pszHostV4 %s, m_pszHostV6 %s, Connected-ip is %s\n", m_pszConfiguredHost ? m_pszConfiguredHost : "",
              m_pszIPv6Host ? m_pszIPv6Host : "", text);
    const bool viaProxy = HasProxy();
    if (kov_is_ipv6_address(text)) {
        if (is_empty(m_pszIPv6Host)) {
            // Behind a proxy the client may have no address of its own for the gateway, so the
            // reported one is adopted. Without a proxy it is ignored: the use flag set above is
            // taken back and the matter is marked as done.
            if (viaProxy) {
                KOV_DEBUG("Assign connected IPv6 to the gateway IPv6\n");
                replace_text(m_pszIPv6Host, text);
                SetConnectedGwIp(text);
                MakeBracketedHostV6();
            } else {
                KOV_DEBUG("Gateway IPv6 is null. Do not use connected ip %s.\n", text);
                m_bUseConnectedIP = 0;
                m_bConnectedGwIpDone = 1;
            }
        } else if (std::strcmp(m_pszIPv6Host, text) != 0) {
            KOV_ERROR("Gateway IP changed from %s to %s\n", m_pszIPv6Host, text);
            if (RediscoverOnce())
                return 0;
        }
    } else {
        if (!is_empty(m_pszConfiguredHost) && std::strcmp(m_pszConfiguredHost, text) != 0) {
            KOV_ERROR("Gateway IP changed from %s to %s\n", m_pszConfiguredHost, text);
            // Reaching the next condition with a configured IPv4 address means that it equals the
            // reported one. If the gateway also has an IPv6 address and this machine has global
            // IPv6, the IPv6 host is replaced by the mapped form of the IPv4 address, and the
            // bracketed text is rebuilt to match.
            if (RediscoverOnce())
                return 0;
        } else if (!is_empty(m_pszConfiguredHost) && !is_empty(m_pszIPv6Host) && kov_has_global_ipv6()) {
            KOV_DEBUG("Gateway IP is dual-stack, connected IP is IPv4, check IPv4MappedIPv6\n");
            const std::string mapped = kov_ipv4_mapped_ipv6(text);
            if (!mapped.empty()) {
                KOV_DEBUG("Connected IP is IPv4 only, get and set the mapped IPv6 address %s\n", mapped.c_str());
                replace_text(m_pszIPv6Host, mapped.c_str());
                MakeBracketedHostV6();
                SetConnectedGwIp(text);
            }
        }
        if (is_empty(m_pszConfiguredHost)) {
            if (viaProxy) {
                KOV_DEBUG("Assign connected IPv4 to the gateway IPv4\n");
                replace_text(m_pszConfiguredHost, text);
                SetConnectedGwIp(text);
                ConvertHostV4ToWChar();
            } else {
                KOV_DEBUG("Gateway IPv4 address is null. Do not use connected IP %s\n", text);
                m_bUseConnectedIP = 0;
                m_bConnectedGwIpDone = 1;
            }
        }
    }
    // Reached after matching, adopted and ignored addresses, and also after a mismatch for which
    // RediscoverOnce returned false. The paths that return 0 skip it, so the noted change is kept
    // while the new discovery is pending.
    if (m_host)
        m_host->GatewayChoice().ClearAddressChanged();
    return 1;
}

bool CKovGateway::RediscoverOnce() {
    // The null test must come first, as the second operand uses m_host. A true answer from
    // NoteAddressChanged suppresses another discovery request.
    if (!m_host || m_host->GatewayChoice().NoteAddressChanged())
        return false;
    m_host->DiscoveryTrigger().Wanted();
    return true;
}

void CKovGateway::SetKovOSVersion(const char* version) {
    m_nKovosMajor = 0;
    m_nKovosMinor = 0;
    m_bKovos101OrLater = 0;
    if (!version)
        return;
    const char* firstDot = std::strchr(version, '.');
    const char* secondDot = firstDot ? std::strchr(firstDot + 1, '.') : nullptr;
    // Two dots are required, so "10.1" is refused and all three fields stay 0. atoi stops at the
    // next dot: "10.1.3" gives 10 and 1 and sets the flag, "10.0.4" leaves it 0, and "11.0.0" sets
    // it through the major number.
    if (!secondDot) {
        KOV_ERROR("Invalid KovOS version %s\n", version);
        return;
    }
    m_nKovosMajor = std::atoi(version);
    m_nKovosMinor = std::atoi(firstDot + 1);
    m_bKovos101OrLater = (m_nKovosMajor > 10 || (m_nKovosMajor == 10 && m_nKovosMinor != 0)) ? 1 : 0;
}

void CKovGateway::SetPrivateIPv6(const char* text, bool ssl) {
    KOV_DEBUG("SetPrivateIPv6 %s, bSSL %d\n", text ? text : "", ssl ? 1 : 0);
    std::string value = text ? text : "";
    // 39 characters is the longest plain IPv6 text: eight groups of four digits and seven colons.
    // For SSL, anything beyond that is cut, so a full-length address with "/64" (42 characters)
    // loses the suffix; shorter texts are stored as given.
    if (ssl && value.size() > 39)
        value.resize(39);
    m_szPrivateIPv6 = value.c_str();
    KOV_DEBUG("m_szPrivateIPv6 is set to %s\n", m_szPrivateIPv6.c_str());
}
