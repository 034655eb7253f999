#pragma once
// The device's own host names and addresses, each with the network adapter
// that carries it and the adapter's IANA interface type.
//
// get_host_names gives first the device's host name (a domain-name entry
// without adapter), then every IPv4 and IPv6 address of every interface in
// the kernel's order (getifaddrs), link-local ones included, as plain
// address text without a zone. An interface's type comes from its
// link-layer type (the kernel's packet entry of the interface, else
// /sys/class/net/<name>/type), with sysfs's "wireless"/"phy80211" and the
// uevent's DEVTYPE telling Wi-Fi and WWAN apart.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovplatform {

enum class HostNameType { DomainName = 0, Ipv4 = 1, Ipv6 = 2, Bluetooth = 3 };

// IANA interface types the client tells apart.
inline constexpr uint32_t kIanaOther = 1;
inline constexpr uint32_t kIanaEthernet = 6;
inline constexpr uint32_t kIanaPpp = 23;
inline constexpr uint32_t kIanaLoopback = 24;
inline constexpr uint32_t kIanaWifi = 71;
inline constexpr uint32_t kIanaTunnel = 131;
inline constexpr uint32_t kIanaFirewire = 144;
inline constexpr uint32_t kIanaWwan = 243;

struct NetworkAdapterInfo {
    std::string name;  // the interface name, e.g. "eth0"
    uint32_t index = 0;
    uint32_t iana_interface_type = kIanaOther;
};

struct HostNameInfo {
    HostNameType type = HostNameType::DomainName;
    std::string raw_name;
    std::optional<NetworkAdapterInfo> adapter;  // none for the domain name
};

// Throws PlatformError when the interfaces cannot be read.
std::vector<HostNameInfo> get_host_names();

// The IANA type of a link-layer type (ARPHRD_*) with what sysfs adds.
uint32_t iana_interface_type(unsigned link_type, bool wireless, std::string_view devtype);

// The IANA type of an interface read from sysfs under sysfs_net (normally
// "/sys/class/net"); kIanaOther when it cannot be read.
uint32_t iana_interface_type_of(std::string_view interface_name,
                                const std::string& sysfs_net = "/sys/class/net");

}  // namespace kovplatform
