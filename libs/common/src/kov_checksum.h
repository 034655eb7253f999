#pragma once
// Internet checksums (RFC 1071) for the packets the tunnel code builds.
// Every routine takes the length of the buffer that holds the packet and
// never reads past it, whatever the packet's own length fields say.
#include <cstddef>
#include <cstdint>

enum : int {
    KOV_CHECKSUM_FAMILY_IPV4 = 2,  // anything else is IPv6 (the system passes 23)
};

// Ones'-complement sum of the bytes folded to 16 bits, not complemented, in
// the byte order of the data.
uint16_t kov_in_checksum_partial(const void* bytes, size_t length);

// The UDP, TCP or ICMPv6 checksum with the IPv4 or IPv6 pseudo-header, ready
// to be stored (network order), or -1 when the packet's lengths do not fit
// in buffer_length bytes from ip_header or the transport header lies outside
// them. The checksum field must be zero while it is computed.
int kov_in_transport_checksum(const void* ip_header, int family, const void* transport_header, int protocol,
                              size_t buffer_length);

// The ICMP checksum over the IPv4 payload, ready to be stored, or -1 when the
// header's lengths do not fit in buffer_length bytes from ip_header.
int kov_in_icmp_checksum(const void* ip_header, const void* icmp_data, size_t buffer_length);
