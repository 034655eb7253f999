// The DNS interception callback: queries the split-DNS rules keep on the
// other side are answered locally, answers are learned from, everything
// else passes unchanged.
#include <cstring>

#include "tunnel/kov_dns.h"
#include "kov_log.h"
#include "tunnel/kov_packet_bytes.h"

namespace {

// The UDP ports of an IPv4 or IPv6 UDP packet; false when it is not one or
// is too short. The IPv4 header length comes from the header.
bool udp_ports(const uint8_t* packet, uint32_t length, bool ipv6, uint16_t* source, uint16_t* destination) {
    uint32_t offset;
    if (ipv6) {
        if (length < 48 || packet[6] != 17)
            return false;
        offset = 40;
    } else {
        if (length < 20 || packet[9] != 17)
            return false;
        offset = (packet[0] & 0x0fu) * 4;
        if (offset < 20 || offset + 8 > length)
            return false;
    }
    *source = kov_get16(packet + offset);
    *destination = kov_get16(packet + offset + 2);
    return true;
}

}  // namespace

int HandleDnsCallback(const uint8_t* packet, uint32_t length, uint8_t* out, uint32_t outCapacity,
                      uint32_t* outLength) {
    CKovSplitDnsManagerEnv env;
    return HandleDnsCallback(packet, length, out, outCapacity, outLength, env);
}

int HandleDnsCallback(const uint8_t* packet, uint32_t length, uint8_t* out, uint32_t outCapacity, uint32_t* outLength,
                      IKovSplitDnsEnv& env) {
    KOV_DUMP("HandleDnsCallBack enter...\n");
    if (!packet || !out || !outLength)
        return -1;
    *outLength = 0;
    int result = 0;
    const bool ipv6 = length > 0 && (packet[0] >> 4) == 6;
    uint16_t source = 0, destination = 0;
    if (udp_ports(packet, length, ipv6, &source, &destination)) {
        bool fromTunnel = false;
        uint32_t client4 = 0;
        uint8_t client6[16] = {};
        if (env.TunnelClientAddresses(&client4, client6)) {
            // A query is from the tunnel's address, an answer to it.
            const bool query = destination == 53;
            fromTunnel = ipv6 ? std::memcmp(packet + (query ? 8 : 24), client6, 16) == 0
                              : std::memcmp(packet + (query ? 12 : 16), &client4, 4) == 0;
        }
        KOV_DUMP("HandleDnsCallBack isPv6=%d, from virtual interace=%d\n", ipv6 ? 1 : 0, fromTunnel ? 1 : 0);
        if (source == 53) {
            KOV_DUMP("HandleDnsCallback: dns response..\n");
            CKovDnsResponse response;
            const int parsed = response.Parse(packet, length, ipv6, 0, nullptr, env);
            KOV_DUMP("handleDnsCallback: dnsRes parse returns:%d\n", parsed);
        } else if (destination == 53) {
            KOV_DUMP("HandleDnsCallback: dns request..\n");
            CKovDnsRequest request;
            if (request.Parse(packet, length, ipv6) != 0) {
                KOV_DEBUG("HandleDnsCallback: failed to parse dns req packet.\n");
            } else {
                request.initReplyBuffer();
                KOV_DUMP("HandleDnsCallback: initReplyBuffer done.\n");
                result = request.EnforceSplitDns(out, outCapacity, outLength, fromTunnel, env);
                // A query that goes on: its answer may be learned from.
                if (result == 0 && (request.m_szQueryName[0] || request.ParseQueryName(0) == 0))
                    env.SentQueries().Note(kov_get16(request.m_dns), request.m_szQueryName,
                                           request.m_queryType, env.NowSeconds());
            }
        }
    }
    if (result == 0) {
        if (length > outCapacity) {
            KOV_ERROR("HandleDnsCallback: packet of %u bytes does not fit in %u\n", length, outCapacity);
            return -1;
        }
        std::memcpy(out, packet, length);
        *outLength = length;
    }
    KOV_DUMP("HandleDnsCallback result=%s\n", result == 0 ? "passthrough" : "split dns");
    return result;
}
