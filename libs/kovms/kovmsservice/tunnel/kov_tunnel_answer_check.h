#pragma once
// Checks the tunnel addresses of a gateway's configuration answer before
// they reach the machine. A tunnel address that is the gateway's own outer
// address, the client's own outer address or a router the client uses would
// take that address into the tunnel (the tunnel's own packets, or every
// packet, would then loop or vanish); one that is no unicast host address
// (loopback, multicast, broadcast, unspecified) is no address for an
// interface.
#include <string>
#include <string_view>
#include <vector>

class CClientConfig;

// What the machine looks like from outside the tunnel; address texts.
struct KovOuterView {
    std::vector<std::string> clientAddresses;  // the client's own outer addresses
    std::vector<std::string> routers;          // next hops of the device's routes
};

// The device as seen from outside the tunnel of the configuration: its own
// addresses toward the gateway and the routers it uses now.
KovOuterView kov_outer_view(const CClientConfig& config);

// Why the configuration's tunnel addresses are refused, as one line
// ("tunnel address 10.0.0.1 refused: it is the gateway's address"); empty
// when they are acceptable.
std::string kov_refuse_tunnel_addresses(const CClientConfig& config, const KovOuterView& outside);
// The same for tunnel addresses that would replace the configuration's (a
// load-balancing answer's); an empty text is no address of that family.
std::string kov_refuse_tunnel_addresses(const CClientConfig& config, const std::string& ipv4,
                                        const std::string& ipv6, const KovOuterView& outside);

// Why a gateway address that a configuration answer names (element: the
// element it came in) is refused, as one line ("gateway address 127.0.0.1
// (connected-gw-ip) refused: it is a loopback address"): the client would
// talk to its own machine or to nobody. An IPv4 address written as IPv6
// (::ffff:127.0.0.1) is judged as its IPv4 address; an address among
// ownAddresses (the device's own, kov_device_addresses) is refused as
// well. A prefix after '/' is left aside. Empty for a unicast host address
// of another machine, and for a text that is no address at all (its reader
// handles that).
std::string kov_refuse_gateway_address(const std::string& element, const std::string& address,
                                       const std::vector<std::string>& ownAddresses = {});

// The device's own addresses, every interface's (none, logged, when they
// cannot be read).
std::vector<std::string> kov_device_addresses();

// The next hops of the routes in the kernel's route tables as the files
// /proc/net/route (IPv4) and /proc/net/ipv6_route give them. Lines that do
// not parse are skipped.
std::vector<std::string> kov_routers_from_route_tables(std::string_view ipv4_table, std::string_view ipv6_table);

// The same, read from /proc (nothing when the files cannot be read).
std::vector<std::string> kov_current_routers();
