#pragma once
// The portal address the plug-in takes from the VPN profile.
#include <string>
#include <string_view>

// The host and port of a server URI ("https://host:4443/path" gives
// "host:4443"); an IPv6 host keeps its brackets. Empty when the URI names
// no host.
std::string kov_portal_from_uri(std::string_view uri);

// A bare IPv6 literal in brackets ("fd00::1" gives "[fd00::1]"); any other
// text, a bracketed one or a host with a port included, stays as it is.
std::string kov_portal_bracket_ipv6(const std::string& portal);
