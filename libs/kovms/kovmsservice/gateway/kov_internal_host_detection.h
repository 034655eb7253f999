#pragma once
// Internal host detection over IPv6: the device is in the internal network
// when the address's reverse name is the expected host.

// KOV_NETWORK_INTERNAL or KOV_NETWORK_EXTERNAL (no reverse name);
// KOV_NETWORK_UNKNOWN when an argument is missing.
int kov_network_type_by_ipv6_name(const char* address, const char* expectedHost);
