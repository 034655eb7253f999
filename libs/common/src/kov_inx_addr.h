#pragma once
// Address texts from configurations to numeric addresses and prefix lengths.
// Every parser refuses what it cannot read fully: an unparsable address, an
// empty prefix after '/', a prefix with anything but digits, or a prefix
// beyond 32 (IPv4) or 128 (IPv6) is an error, never a default route.
#include <cstdint>

#include "kov_mem.h"

// A 16-byte address in network byte order; IPv4 as ::ffff:a.b.c.d, and the
// IPv4 address 0.0.0.0 as sixteen zero bytes.
struct kov_inx_addr {
    uint8_t bytes[16];
};

// Host-order form: the first and the last eight bytes, each read as a
// big-endian number. IPv4 sits in the top 32 bits of high.
struct kov_inx_host_addr {
    uint64_t high;
    uint64_t low;
};

enum : int {
    KOV_INX_FAMILY_IPV4 = 0,
    KOV_INX_FAMILY_IPV6 = 1,
};

// An address literal of either family (a host name, "" or null is not).
bool kov_is_address_literal(const char* text);

// Parses "address" or "address/prefix" (IPv6 first, then IPv4). Without a
// prefix the length is 128 or 32. Texts of 1024 characters or more fail.
// 0, or -1 (outputs untouched).
int kov_inx_addr_prefix_from_str(const char* text, kov_inx_host_addr* address, int* prefix_length, int* family);

// The same parse keeping only the address. 0, or -1 after a log line.
int kov_inx_addr_from_str(kov_inx_addr* out, const char* text);

// IPv6 only, with or without "/length" (128 when absent). 0, or -1.
int kov_in6_addr_from_str(const char* text, uint8_t out[16], int* prefix_length);

// "a.b.c.d" or "a.b.c.d/n" to an address in network order and a prefix
// length (32 when absent). 0, or -1 with both outputs untouched.
int kov_util_parse_ipv4_subnet(kov_mem_stats* stats, const char* text, uint32_t* address, int* prefix_length);
int kov_util_parse_ipv4_subnet(const char* text, uint32_t* address, int* prefix_length);

// The same for IPv6 (128 when absent).
int kov_util_parse_ipv6_subnet(kov_mem_stats* stats, const char* text, uint8_t address[16], int* prefix_length);
int kov_util_parse_ipv6_subnet(const char* text, uint8_t address[16], int* prefix_length);

// Converts a 16-byte address between network order and the host-order form,
// in place (the conversion is its own inverse).
void kov_in6_addr_swap(uint8_t address[16]);
