// The IPv6 address through which an IPv4-only gateway is reached from an
// IPv6 network. The system resolver does not make IPv6 answers for an IPv4
// literal, so when it gives none the NAT64 prefix is learnt from the DNS64
// answer for "ipv4only.arpa" (whose IPv4 addresses are 192.0.0.170 and
// 192.0.0.171) and the address is built in the layout of the prefix's
// length (32, 40, 48, 56, 64 or 96 bits; byte 8 is always zero).
#include "gateway/kov_ipv4_mapped.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "kov_log.h"

namespace {

struct AddrInfoFree {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

struct IfAddrsFree {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

constexpr int kPrefixLengths[] = {96, 64, 56, 48, 40, 32};

// Puts (or takes) the four IPv4 bytes at their places for a prefix length.
void embed(unsigned char address[16], int prefixLength, const unsigned char ipv4[4]) {
    int at = prefixLength / 8;
    for (int i = 0; i < 4; ++i, ++at) {
        if (at == 8)
            ++at;
        address[at] = ipv4[i];
    }
}

void extract(const unsigned char address[16], int prefixLength, unsigned char ipv4[4]) {
    int at = prefixLength / 8;
    for (int i = 0; i < 4; ++i, ++at) {
        if (at == 8)
            ++at;
        ipv4[i] = address[at];
    }
}

AddrInfoList resolve(const char* name, int family) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int error = getaddrinfo(name, "443", &hints, &found);
    if (error != 0) {
        KOV_DEBUG("getaddrinfo failed with error %d\n", error);
        return nullptr;
    }
    return AddrInfoList(found);
}

std::string print_ipv6(const unsigned char address[16]) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, address, text, sizeof text)) {
        KOV_ERROR("Failed to inet_ntop connected IP\n");
        return "";
    }
    return text;
}

// The NAT64 address for ipv4 from the network's DNS64 answer; empty without one.
std::string synthesize(const unsigned char ipv4[4]) {
    AddrInfoList answers = resolve("ipv4only.arpa", AF_INET6);
    for (addrinfo* a = answers.get(); a; a = a->ai_next) {
        if (a->ai_family != AF_INET6)
            continue;
        unsigned char address[16];
        std::memcpy(address, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
        for (int length : kPrefixLengths) {
            unsigned char known[4];
            extract(address, length, known);
            if (known[0] == 192 && known[1] == 0 && known[2] == 0 && (known[3] == 170 || known[3] == 171)) {
                embed(address, length, ipv4);
                return print_ipv6(address);
            }
        }
    }
    return "";
}

}  // namespace

bool kov_has_global_ipv6() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    std::unique_ptr<ifaddrs, IfAddrsFree> owner(list);
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6)
            continue;
        const unsigned char* bytes = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr.s6_addr;
        if ((bytes[0] & 0xE0) == 0x20)
            return true;
    }
    return false;
}

std::string kov_ipv4_mapped_ipv6(const char* ipv4) {
    AddrInfoList answers = resolve(ipv4, AF_UNSPEC);
    for (addrinfo* a = answers.get(); a; a = a->ai_next) {
        if (a->ai_family == AF_INET6)
            return print_ipv6(reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr.s6_addr);
    }
    unsigned char address[4];
    if (inet_pton(AF_INET, ipv4, address) != 1)
        return "";
    return synthesize(address);
}
