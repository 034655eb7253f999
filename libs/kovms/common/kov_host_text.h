#pragma once
#include <string>

// Classification of host texts: names, IPv4 literals, IPv6 literals with or
// without square brackets and ports.

inline constexpr int KOV_STANDARD_HOST_SIZE = 256;

// true when inet_pton accepts the text as an IPv4 address.
bool kov_is_ipv4(const char* text);

// true when the text holds at least two ':' or a '[' (an IPv6 literal, bare
// or bracketed, with or without a port).
bool kov_is_ipv6_address(const char* text);

// true when the text is neither an IPv4 nor an IPv6 literal.
bool kov_is_fqdn(const char* text);

// true when the first address the resolver gives for the name is IPv6.
bool kov_is_ipv6_fqdn(const char* host);

// The text without one pair of enclosing square brackets ("[::1]" gives
// "::1"); other texts as they are, null as "".
std::string kov_without_brackets(const char* text);

// A new copy (free with free()) without any '[' or ']'; null for null.
char* kov_strip_ipv6_brackets(const char* text);

// Brings a host to one comparable form in out (256 bytes, cleared first):
// a name or IPv4 literal loses a ":port"; an IPv6 literal becomes its eight
// groups in upper-case hexadecimal without compression ("2001:DB8:0:0:0:0:0:1").
// 1 when out holds such an IPv6 form, else 0.
int StandardizeIpv6Format(const char* host, char* out);
