// The device's own interfaces: the "network-interface" block of the host
// information report, and whether IPv6 runs on a physical network.
#include "TirnelImpl.h"

#include "kov_log.h"
#include "kov_util.h"
#include "kovplatform/network_info.h"

using kovplatform::HostNameInfo;
using kovplatform::HostNameType;

// The numbers are IANA interface types: 71 gives "Wireless Adapter", for example. A type without a
// case, such as 243, gives "Unknown", even though IsIPv6AddrAvailable accepts it.
std::string TirnelImpl::GetAdapterTypeName(uint32_t iana_interface_type) {
    switch (iana_interface_type) {
    case 6:
        return "Ethernet";
    case 23:
        return "PPP Adapter";
    case 24:
        return "Loopback Adapter";
    case 71:
        return "Wireless Adapter";
    case 131:
        return "Tunnel Adapter";
    case 144:
        return "Firewire Adapter";
    default:
        return "Unknown";
    }
}

std::string TirnelImpl::GetNetworkInterfaces() {
    // With no host names to list, the result is still a well-formed block, just the opening and
    // closing tags.
    std::string block = "<network-interface>\n";
    for (const HostNameInfo& host : kovplatform::get_host_names()) {
        // The entries list addresses, so domain names are left out.
        if (host.type == HostNameType::DomainName)
            continue;
        block += "\t\t\t\t<entry name=\"\">\n\t\t\t\t\t<description>";
        // Bluetooth is decided by the host name's own type, before the adapter is looked at. For
        // the others the adapter may be null, which gives "Unknown".
        if (host.type == HostNameType::Bluetooth)
            block += "Bluetooth";
        else
            block += host.adapter ? GetAdapterTypeName(host.adapter->iana_interface_type) : "Unknown";
        block += "</description>\n\t\t\t\t\t<mac-address></mac-address>\n";
        block += "\t\t\t\t\t<ip-address>\n";
        block += "\t\t\t\t\t\t<entry name=\"";
        // Address texts carry no markup; escaping keeps the report well-formed whatever comes.
        block += kov_util_xml_escape(host.raw_name.c_str());
        block += "\"/>\n";
        block += "\t\t\t\t\t</ip-address>\n";
        block += "\t\t\t\t</entry>\n";
    }
    block += "\t\t\t</network-interface>\n";
    return block;
}

bool TirnelImpl::IsIPv6AddrAvailable() {
    for (const HostNameInfo& host : kovplatform::get_host_names()) {
        // The null check on the adapter must come before the switch, which dereferences it.
        if (host.type != HostNameType::Ipv6 || !host.adapter)
            continue;
        // Only these four types count. An IPv6 address on a loopback (24) or tunnel (131) adapter
        // is passed over, so a device with IPv6 only there yields false, while one on Ethernet (6)
        // returns true at once.
        switch (host.adapter->iana_interface_type) {
        case 6:
        case 71:
        case 243:
        case 244:
            return true;
        default:
            break;
        }
    }
    KOV_DEBUG("There is no IPv6 address in this device.\n");
    return false;
}
