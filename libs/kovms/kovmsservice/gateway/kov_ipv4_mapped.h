#pragma once
// The IPv6 address through which an IPv4-only gateway is reached from an
// IPv6 network (a NAT64 network with DNS64).
#include <string>

// True when the device has a global unicast IPv6 address (2000::/3).
bool kov_has_global_ipv6();

// The IPv6 text for the IPv4 text: the first IPv6 answer of the resolver
// for it, else the address made from the network's NAT64 prefix, learnt
// from the DNS64 answer for "ipv4only.arpa". Empty when there is none.
std::string kov_ipv4_mapped_ipv6(const char* ipv4);
