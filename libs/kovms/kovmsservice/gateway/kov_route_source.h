#pragma once
// The local address the system would use toward a host.

// address: 16 bytes (an IPv4 address lands in bytes 12-15), length 4 or 16;
// false when the host is no address or there is no route to it.
bool kov_local_address_toward(const char* host, unsigned char* address, int* length);
// There is a route to the host (true as well when host is null).
bool kov_route_available(const char* host);
