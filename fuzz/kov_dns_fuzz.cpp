// Feeds arbitrary bytes to the DNS parsers as IPv4 and IPv6 packets and as
// bare DNS messages, with split-DNS rules that match every name, so that the
// local answer and the learning walk run as far as the bytes allow.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tunnel/kov_dns.h"
#include "kov_log.h"

namespace {

// Runs each input through the request and response parsers as an IPv4 packet and again as an IPv6
// one, then as a bare message through the response parser, the name expander and the callback.
// MatchAll supplies the fixed policy answers they ask for and traps on malformed arguments, while
// the entry point traps on oversized results. One MatchAll serves all calls for an input, so they
// share its sent queries, and the next input starts with none.
struct MatchAll : IKovSplitDnsEnv {
    int SPNameMatch(const char*, int* type, uint16_t* ports, uint32_t* count, int* index, int* wildcard) override {
        // type is read before it is overwritten: an exception lookup stays one, and any other kind
        // comes back as an exclude match.
        const bool exception = *type == KOV_SP_LIST_EXCEPTION;
        *type = exception ? KOV_SP_LIST_EXCEPTION : KOV_SP_LIST_EXCLUDE;
        ports[0] = 0;
        // On a little-endian host 0x0100 lies in memory as 00 01, which is 1 in network byte
        // order.
        ports[1] = 0x0100;  // port 1: learned addresses never expire
        *count = 2;
        if (index)
            *index = 0;
        if (wildcard)
            *wildcard = 0;
        return 0;
    }
    int SPCNameMatch(const char*, int*, int*, uint16_t*, uint32_t*, int*) override { return -1; }
    int SPAddCNAME(const char* alias, int, int, int, uint32_t) override {
        // A length equal to the array size already fails, since the terminating NUL needs the last
        // byte.
        if (std::strlen(alias) >= KOV_DNS_NAME_SIZE)
            __builtin_trap();
        return 0;
    }
    uint32_t IncludeDomainCount() override { return 1; }
    uint32_t ExcludeDomainCount() override { return 1; }
    bool SplitTunnelEnabled() override { return true; }
    bool ExcludeVideo() override { return true; }
    int SPSetParameters(int, const void*, int length, void*) override {
        // length counts bytes and must cover whole records; zero passes. The cast keeps the
        // remainder signed.
        if (length % static_cast<int>(sizeof(SPAddressRecord)) != 0)
            __builtin_trap();
        return 0;
    }
    int SetTrafficEnforcementParameters(int, const void*, int) override { return 0; }
    bool IsTrafficEnforcementConfigured() override { return true; }
    bool TunnelConnected() override { return true; }
    bool TunnelReady() override { return true; }
    bool TunnelClientAddresses(uint32_t* ipv4, uint8_t ipv6[16]) override {
        *ipv4 = 0;
        std::memset(ipv6, 0, 16);
        return true;
    }
    bool EnforceDns() override { return false; }
    int SplitTunnelOption() override { return KOV_SPLIT_OPTION_BOTH; }
    bool EnforcerExceptionEnabled() override { return true; }
    bool OnDemand() override { return false; }
    // A fixed clock lets an input replay with the same time.
    uint64_t NowSeconds() override { return 1800000000; }
    KovDnsSentQueries& SentQueries() override { return sent; }
    KovDnsSentQueries sent;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kov_debug_level = 0;  // logging would only slow the run
    // An exact-size copy: any read past it is caught.
    std::unique_ptr<uint8_t[]> packet(new uint8_t[size ? size : 1]);
    // Empty input may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size)
        std::memcpy(packet.get(), data, size);
    MatchAll env;
    const uint32_t length = static_cast<uint32_t>(size);
    for (bool ipv6 : {false, true}) {
        CKovDnsRequest request;
        if (request.Parse(packet.get(), size, ipv6) == 0) {
            uint8_t reply[KOV_DNS_REPLY_CAPACITY];
            uint32_t replyLength = 0;
            if (request.EnforceSplitDns(reply, sizeof reply, &replyLength, true, env) == 1 && replyLength > sizeof reply)
                __builtin_trap();
        }
        CKovDnsResponse response;
        response.Parse(packet.get(), size, ipv6, 0, nullptr, env);
    }
    CKovDnsResponse bare;
    // For empty input length is 0, which makes this the same call as the IPv4 one above.
    bare.Parse(packet.get(), size, false, length, nullptr, env);
    char name[KOV_DNS_NAME_SIZE];
    // The size test prevents a remainder by zero, and the remainder keeps the start inside the
    // message: first byte 192 with length 100 starts at 92. name is read only after a successful
    // expansion, as it starts uninitialised.
    if (size > 0 && kov_dns_expand_name(packet.get(), length, packet[0] % length, name) &&
        std::strlen(name) >= KOV_DNS_NAME_SIZE)
        __builtin_trap();
    uint8_t out[KOV_DNS_REPLY_CAPACITY];
    uint32_t outLength = 0;
    if (HandleDnsCallback(packet.get(), length, out, sizeof out, &outLength, env) >= 0 && outLength > sizeof out)
        __builtin_trap();
    return 0;
}
