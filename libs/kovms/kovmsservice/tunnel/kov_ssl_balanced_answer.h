#pragma once
// A load-balanced gateway's answer to the SSL tunnel request. Before its
// "START_TUNNEL" it carries address texts at fixed places, each field
// padded with blanks (or ended by a NUL): the client's virtual IPv4 address
// (bytes 4-18) and the gateway's in-tunnel IPv4 address (bytes 19-33); an
// answer of exactly 188 bytes also carries the client's virtual IPv6
// address (bytes 98-136) and the gateway's in-tunnel IPv6 address (bytes
// 137-175), and ends with "START_TUNNEL" at byte 176.
#include <string>
#include <string_view>

// The length of the answer that carries IPv6 addresses.
constexpr size_t KOV_SSL_BALANCED_ANSWER_IPV6 = 188;

struct KovSslBalancedAnswer {
    std::string vip;               // the client's virtual IPv4 address
    std::string innerGatewayIp;    // the gateway's in-tunnel IPv4 address
    bool hasIpv6 = false;          // the answer is the IPv6 form
    std::string vip6;              // the client's virtual IPv6 address
    std::string innerGatewayIpv6;  // the gateway's in-tunnel IPv6 address
};

// Reads the answer: its bytes up to and including "START_TUNNEL". A field
// may be empty; one that is not, must be an address of its family, and the
// client must be given a virtual address (the IPv4 one, or in the IPv6 form
// either). False, with a log line naming the fault, for an answer too short
// to hold the fields or one whose fields fail these rules; *out is then
// left as it was.
bool kov_ssl_balanced_answer_read(std::string_view answer, KovSslBalancedAnswer* out);
