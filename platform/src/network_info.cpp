/*
 * Maps network interfaces to IANA interface types and lists the host's name and IP addresses with
 * their adapters. The link-layer number alone cannot tell Wi-Fi from Ethernet, so sysfs entries
 * refine it. iana_interface_type_of reads everything from sysfs, while get_host_names asks the
 * kernel for the number first and falls back to sysfs alone if that fails.
 */
#include "kovplatform/network_info.h"

#include "kovplatform/platform_error.h"

#include <arpa/inet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <fstream>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>

#ifndef ARPHRD_RAWIP
#define ARPHRD_RAWIP 519
#endif
#ifndef ARPHRD_IP6GRE
#define ARPHRD_IP6GRE 823
#endif

namespace kovplatform {
namespace {

bool read_first_line(const std::string& path, std::string& line) {
    std::ifstream in(path);
    return in && std::getline(in, line);
}

bool exists(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0;
}

// The prefix is 8 characters long, so "DEVTYPE=wlan" gives "wlan". A missing file or entry gives
// an empty string, which leaves the decision to the link type.
std::string devtype_of(const std::string& folder) {
    std::ifstream in(folder + "/uevent");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("DEVTYPE=", 0) == 0)
            return line.substr(8);
    return {};
}

struct IfaddrsDeleter {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

}  // namespace

// The sysfs hints come before the link type because Wi-Fi devices commonly report ARPHRD_ETHER and
// would otherwise count as Ethernet.
uint32_t iana_interface_type(unsigned link_type, bool wireless, std::string_view devtype) {
    if (wireless || devtype == "wlan")
        return kIanaWifi;
    if (devtype == "wwan")
        return kIanaWwan;
    switch (link_type) {
    case ARPHRD_ETHER: return kIanaEthernet;
    case ARPHRD_PPP: return kIanaPpp;
    case ARPHRD_LOOPBACK: return kIanaLoopback;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP: return kIanaWifi;
    case ARPHRD_IEEE1394: return kIanaFirewire;
    case ARPHRD_RAWIP: return kIanaWwan;
    case ARPHRD_NONE:  // TUN devices
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE: return kIanaTunnel;
    default: return kIanaOther;
    }
}

namespace {

// The name becomes one component of a sysfs path, so anything that could lead to another folder is
// rejected.
bool valid_interface_name(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// The type with the link-layer type already known (from the kernel's
// interface list), sysfs adding only what tells Wi-Fi and WWAN apart.
uint32_t iana_type_with_link_type(const std::string& name, unsigned link_type,
                                  const std::string& sysfs_net) {
    // Without a usable path the link type still gives an answer, only without the Wi-Fi and WWAN
    // hints.
    if (!valid_interface_name(name))
        return iana_interface_type(link_type, false, "");
    std::string folder = sysfs_net + "/" + name;
    bool wireless = exists(folder + "/wireless") || exists(folder + "/phy80211");
    return iana_interface_type(link_type, wireless, devtype_of(folder));
}

// The link-layer type the kernel gives the interface in this network
// namespace (sysfs may show another namespace's interfaces).
std::optional<unsigned> kernel_link_type(const std::string& name) {
    // IFNAMSIZ includes the terminating zero, so a name of that length does not fit. The zeroed
    // request supplies the terminator after the copy.
    if (name.size() >= IFNAMSIZ)
        return std::nullopt;
    // The socket carries no traffic; the ioctl only needs one as a way into the network stack.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    ifreq request{};
    std::memcpy(request.ifr_name, name.c_str(), name.size());
    int rc = ioctl(fd, SIOCGIFHWADDR, &request);
    close(fd);
    if (rc != 0)
        return std::nullopt;
    return request.ifr_hwaddr.sa_family;
}

}  // namespace

// A bad name, an unreadable file or a malformed number gives kIanaOther rather than an error.
uint32_t iana_interface_type_of(std::string_view interface_name, const std::string& sysfs_net) {
    std::string name(interface_name);
    if (!valid_interface_name(name))
        return kIanaOther;
    std::string line;
    if (!read_first_line(sysfs_net + "/" + name + "/type", line))
        return kIanaOther;
    unsigned link_type = 0;
    try {
        size_t used = 0;
        unsigned long value = std::stoul(line, &used);
        // The whole line must be the number: "1x" uses 1 of 2 characters and is rejected. "-1"
        // wraps to a huge value and fails the range check, while text without digits makes stoul
        // throw.
        if (used != line.size() || value > 0xFFFF)
            return kIanaOther;
        link_type = static_cast<unsigned>(value);
    } catch (const std::exception&) {
        return kIanaOther;
    }
    return iana_type_with_link_type(name, link_type, sysfs_net);
}

std::vector<HostNameInfo> get_host_names() {
    std::vector<HostNameInfo> names;
    char host[256] = {};
    // The last byte is kept out of the call, so the name stays terminated even if it was cut. A
    // missing host name is left out and the addresses are still listed.
    if (gethostname(host, sizeof host - 1) == 0 && host[0])
        names.push_back({HostNameType::DomainName, host, std::nullopt});

    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0)
        throw_errno("getifaddrs");
    // Frees the list on every way out, including exceptions from the loop.
    std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
    std::map<std::string, uint32_t> types;  // worked out once per interface
    for (ifaddrs* entry = raw; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || !entry->ifa_name)
            continue;
        int family = entry->ifa_addr->sa_family;
        // The list also holds link-layer entries, which have no IP address to report.
        if (family != AF_INET && family != AF_INET6)
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void* address =
            family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr)
                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
        if (!inet_ntop(family, address, text, sizeof text))
            continue;
        std::string name = entry->ifa_name;
        // An interface appears once per address: one with an IPv4 and an IPv6 address comes up
        // twice but is looked up once.
        auto type = types.find(name);
        if (type == types.end()) {
            std::optional<unsigned> link_type = kernel_link_type(name);
            uint32_t iana = link_type ? iana_type_with_link_type(name, *link_type, "/sys/class/net")
                                      : iana_interface_type_of(name);
            type = types.emplace(name, iana).first;
        }
        // if_nametoindex gives 0 if the interface has gone since the list was taken; the address
        // is still reported.
        NetworkAdapterInfo adapter{name, if_nametoindex(name.c_str()), type->second};
        // inet_ntop writes no scope, so for a link-local IPv6 address only the adapter tells which
        // interface it belongs to.
        names.push_back({family == AF_INET ? HostNameType::Ipv4 : HostNameType::Ipv6, text, adapter});
    }
    return names;
}

}  // namespace kovplatform
