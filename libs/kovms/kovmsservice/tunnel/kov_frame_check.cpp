// What comes from the adapter: local answers (ARP, IPv6 neighbour
// solicitations, DHCP) and the checks before a packet enters the tunnel;
// what comes from the tunnel: DNS answers and video-redirect flows for the
// split-tunnel tables.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "tunnel/CKovMSVpn.h"
#include "kov_checksum.h"
#include "tunnel/kov_frame_path.h"
#include "kov_log.h"
#include "tunnel/kov_packet_bytes.h"

namespace {

constexpr uint8_t kIcmpv6 = 58, kUdp = 17, kTcp = 6;

IKovSplitDnsEnv& dns_env(CKovMSVpn* vpn) {
    return *vpn->m_frames.dnsEnv;
}

// Returns 1 for a request dealt with here and -1 for a refused one, so ARP does not enter the
// tunnel. Apart from the client's own address and the gateway's, every target is answered with the
// same gateway MAC, which draws the traffic for those addresses to this path.
int check_arp(CKovMSVpn* vpn, const uint8_t* arp, uint32_t length, uint8_t* reply, uint32_t capacity,
              uint32_t* replyLength, uint16_t* replyEtherType) {
    if (length < KOV_ARP_REPLY_LENGTH) {
        KOV_ERROR("packet too short: %u\n", length + KOV_ETHER_HEADER);
        return -1;
    }
    const uint16_t operation = kov_get16(arp + 6);
    if (operation != 1) {
        KOV_ERROR("arp type 0x%x not handled yet\n", operation);
        return -1;
    }
    if (kov_get16(arp + 2) != KOV_ETHERTYPE_IPV4 || arp[5] != 4) {
        KOV_ERROR("Received Arp reply packet with invalid protocol info.");
        return -1;
    }
    if (kov_get16(arp) != 1 || arp[4] != 6) {
        KOV_ERROR("Received Arp reply packet with invalid hardware info.");
        return -1;
    }
    const uint8_t* sender = arp + 14;
    const uint8_t* target = arp + 24;
    KOV_TRACE("arp req ip %u.%u.%u.%u target ip %u.%u.%u.%u\n", sender[0], sender[1], sender[2], sender[3], target[0],
              target[1], target[2], target[3]);
    // No reply is written, so *replyLength stays 0 and the frame is dropped. An answer for the
    // client's own address would tell the adapter that another host already holds it.
    if (std::memcmp(target, &vpn->m_clientIPv4, 4) == 0)
        return 1;
    if (std::memcmp(target, vpn->m_remoteHostAddress + 12, 4) == 0) {
        KOV_DEBUG("Receive arp request for gateway\n");
        return 1;
    }
    const KovFramePath& frames = vpn->m_frames;
    if (capacity < KOV_ARP_REPLY_LENGTH || frames.arpReplyLength != KOV_ARP_REPLY_LENGTH) {
        KOV_ERROR("no room for an arp response\n");
        return -1;
    }
    // The template holds everything but the two IPv4 addresses. The reply's sender (offset 14) is
    // the address asked for and its target (offset 24) is the asker, so the two change places
    // compared with the request.
    std::memcpy(reply, frames.arpReply, KOV_ARP_REPLY_LENGTH);
    std::memcpy(reply + 14, target, 4);
    std::memcpy(reply + 24, sender, 4);
    *replyLength = KOV_ARP_REPLY_LENGTH;
    *replyEtherType = KOV_ETHERTYPE_ARP;
    KOV_TRACE("Send arp response\n");
    return 1;
}

// The neighbour advertisement for a solicitation (checked by the caller).
void build_advertisement(CKovMSVpn* vpn, const uint8_t* ns, uint8_t* na) {
    // Bytes 42 and 43, the checksum field, must be 0 while the sum is taken below; clearing the
    // whole buffer also takes care of the reserved bytes.
    std::memset(na, 0, KOV_NA_LENGTH);
    std::memcpy(na, ns, 4);
    // The payload is 24 bytes of advertisement plus an 8-byte link-layer address option; with the
    // 40-byte header that makes 72, KOV_NA_LENGTH.
    kov_put16(na + 4, 32);
    na[6] = kIcmpv6;
    na[7] = 255;
    const uint8_t* target = ns + 48;
    // A solicitation sent to a multicast address (first byte 0xff) cannot be answered from that
    // address, so the target becomes the source. A unicast one is answered from the address it was
    // sent to.
    std::memcpy(na + 8, ns[24] == 0xff ? target : ns + 24, 16);
    std::memcpy(na + 24, ns + 8, 16);
    na[40] = 136;
    // Sets the solicited and override flags: the adapter takes this as the answer to its question
    // and replaces a MAC it has cached.
    kov_put32(na + 44, 0x60000000);
    std::memcpy(na + 48, target, 16);
    na[64] = 2;
    na[65] = 1;
    vpn->m_frames.GatewayMac(na + 66);
    const uint16_t sum = static_cast<uint16_t>(kov_in_transport_checksum(na, 23, na + 40, kIcmpv6, KOV_NA_LENGTH));
    std::memcpy(na + 42, &sum, 2);
}

// A neighbour solicitation: 1 answered, -1 refused.
int answer_solicitation(CKovMSVpn* vpn, const uint8_t* ip, uint32_t ipLength, uint8_t* reply, uint32_t capacity,
                        uint32_t* replyLength, uint16_t* replyEtherType) {
    const uint8_t* icmp = ip + 40;
    // The length test comes first because the ICMP bytes read after it lie beyond the 40-byte
    // header. Hop limit 255 shows that no router forwarded the message, and a multicast target is
    // not allowed.
    if (ipLength < 40 + 24 || ip[7] != 255 || icmp[1] != 0 || icmp[8] == 0xff) {
        KOV_DUMP("Received an invalid NS message\n");
        return -1;
    }
    // A sum taken over an intact message with its checksum field filled in comes out as 0.
    if (kov_in_transport_checksum(ip, 23, icmp, kIcmpv6, ipLength) != 0) {
        KOV_DEBUG("Received an icmp6 message with invalid checksum\n");
        return -1;
    }
    if (capacity < KOV_NA_LENGTH) {
        KOV_ERROR("no room for a neighbour advertisement\n");
        return -1;
    }
    build_advertisement(vpn, ip, reply);
    *replyLength = KOV_NA_LENGTH;
    *replyEtherType = KOV_ETHERTYPE_IPV6;
    return 1;
}

// A DNS query leaving through the tunnel while domain rules are in force:
// only the answer to a query seen here teaches the split tables.
void note_dns_query(CKovMSVpn* vpn, const uint8_t* ip, uint32_t length) {
    IKovSplitDnsEnv& env = dns_env(vpn);
    if (env.IncludeDomainCount() + env.ExcludeDomainCount() == 0)
        return;
    CKovDnsRequest query;
    // The ID is the first field of the DNS header; ID, name and type together are the key that
    // Take looks for later. A query that does not parse is still sent, only not noted.
    if (query.Parse(ip, length, (ip[0] >> 4) == 6) == 0 && query.ParseQueryName(0) == 0)
        env.SentQueries().Note(kov_get16(query.m_dns), query.m_szQueryName, query.m_queryType, env.NowSeconds());
}

// The UDP part: 1 (DHCP, answered when the tunnel has a server), 0, -2, -1.
int check_udp(CKovMSVpn* vpn, int* dns, const uint8_t* ip, uint32_t ipLength, uint32_t offset, bool foreign,
              uint8_t* reply, uint32_t capacity, uint32_t* replyLength, uint16_t* replyEtherType) {
    // Both callers pass an offset no larger than ipLength, so the subtractions below cannot wrap.
    // The UDP length may be smaller than what the IP packet holds, but not larger.
    if (offset + 8 > ipLength) {
        KOV_DEBUG("packet length %u is less than udp length %u: gateway route may get removed\n", ipLength - offset, 8u);
        return -1;
    }
    const uint8_t* udp = ip + offset;
    const uint16_t source = kov_get16(udp), destination = kov_get16(udp + 2), udpLength = kov_get16(udp + 4);
    if (source == 53)
        *dns = 1;
    if (ipLength - offset < udpLength || udpLength < 8) {
        KOV_DEBUG("packet length %u is less than udp length %u: gateway route may get removed\n", ipLength - offset,
                  udpLength);
        return -1;
    }
    // A packet with a foreign source is discarded below, so no answer to it is to be expected.
    if (destination == 53 && !foreign)
        note_dns_query(vpn, ip, ipLength);
    if (source == 68 && destination == 67) {
        KOV_DEBUG("dhcp packet: %u\n", udpLength);
        CKovDhcpServer* server = vpn->m_frames.dhcp.get();
        if (server && (ip[0] >> 4) == 4 &&
            server->HandlePacket(udp + 8, udpLength - 8u, ip, udp, reply, capacity, replyLength) == 0 && *replyLength)
            *replyEtherType = KOV_ETHERTYPE_IPV4;
        else
            *replyLength = 0;
        return 1;
    }
    return foreign ? -2 : 0;
}

}  // namespace

int kov_iph_sanity(const uint8_t* ip, uint32_t length) {
    if (!ip || length < 20 || (ip[0] >> 4) != 4)
        return -1;
    // The low nibble counts 4-byte words, so 0x45 means a 20-byte header. A total below length is
    // accepted because Ethernet pads short frames; callers then go by the total and not by the
    // frame's size.
    const uint32_t header = (ip[0] & 0x0fu) * 4, total = kov_get16(ip + 2);
    if (header < 20 || total > length || total < header)
        return -1;
    return 0;
}

int CheckDriverData(CKovMSVpn* vpn, int* dns, const uint8_t* frame, uint32_t length, uint8_t* reply,
                    uint32_t replyCapacity, uint32_t* replyLength, uint16_t* replyEtherType, const uint8_t** ip,
                    uint32_t* ipLength, bool* ipv6) {
    *dns = 0;
    *replyLength = 0;
    if (length < KOV_ETHER_HEADER) {
        KOV_ERROR("packet too short: %u\n", length);
        return -1;
    }
    const uint16_t etherType = kov_get16(frame + 12);
    const uint8_t* payload = frame + KOV_ETHER_HEADER;
    const uint32_t payloadLength = length - KOV_ETHER_HEADER;
    char text[INET6_ADDRSTRLEN];
    if (etherType == KOV_ETHERTYPE_ARP)
        return check_arp(vpn, payload, payloadLength, reply, replyCapacity, replyLength, replyEtherType);
    if (etherType == KOV_ETHERTYPE_IPV4) {
        if (kov_iph_sanity(payload, payloadLength) != 0) {
            KOV_ERROR("kov_iph_sanity() failed\n");
            return -1;
        }
        *ip = payload;
        *ipLength = kov_get16(payload + 2);
        *ipv6 = false;
        // The client address is held in network order and can be compared with the packet's bytes
        // directly. A foreign source does not end the check here, since a DHCP request must still
        // be recognised.
        const bool foreign = std::memcmp(payload + 12, &vpn->m_clientIPv4, 4) != 0;
        if (foreign)
            KOV_DUMP("Received an IP packet with a non-tunnel source IP %s\n", inet_ntop(AF_INET, payload + 12, text, sizeof text));
        const uint16_t fragment = kov_get16(payload + 6);
        // The mask covers the more-fragments bit and the 13-bit offset but not the don't-fragment
        // bit: 0x4000 passes as a whole packet, 0x2000 is a fragment. Later fragments carry no UDP
        // header, so the port checks are skipped, while the client's own fragments still go
        // through the tunnel.
        if (fragment & 0x3fff) {
            KOV_DUMP("Received a virtual interface packet with fragment 0x%X\n", fragment);
            return foreign ? -2 : 0;
        }
        if (payload[9] != kUdp)
            return foreign ? -2 : 0;
        return check_udp(vpn, dns, payload, *ipLength, (payload[0] & 0x0fu) * 4, foreign, reply, replyCapacity,
                         replyLength, replyEtherType);
    }
    if (etherType == KOV_ETHERTYPE_IPV6) {
        // With fewer than 40 bytes the length field is not read and total becomes 40, so the next
        // test refuses the packet.
        const uint32_t total = payloadLength >= 40 ? 40u + kov_get16(payload + 4) : 40u;
        if (payloadLength < total) {
            KOV_ERROR("Received an IPv6 packet with invalid data length %u-%u\n", payloadLength, total);
            return -1;
        }
        const bool foreign = std::memcmp(payload + 8, vpn->m_clientIPv6, 16) != 0;
        if (foreign)
            KOV_DUMP("Received an IPv6 packet with a non-tunnel source IP %s\n", inet_ntop(AF_INET6, payload + 8, text, sizeof text));
        // Solicitations may come from a link-local or unspecified address, so they are answered
        // before a foreign source leads to a discard. The test total > 40 keeps payload[40] inside
        // the packet. Only the first next-header field is looked at, here and for UDP; extension
        // headers are not followed.
        if (payload[6] == kIcmpv6 && total > 40 && payload[40] == 135)
            return answer_solicitation(vpn, payload, total, reply, replyCapacity, replyLength, replyEtherType);
        *ip = payload;
        *ipLength = total;
        *ipv6 = true;
        if (payload[6] != kUdp)
            return foreign ? -2 : 0;
        return check_udp(vpn, dns, payload, total, 40, foreign, reply, replyCapacity, replyLength, replyEtherType);
    }
    if (etherType == KOV_ETHERTYPE_LLDP)
        KOV_DUMP("ether type 0x%x not handled yet\n", etherType);
    else
        KOV_DEBUG("ether type 0x%x not handled yet\n", etherType);
    return -2;
}

// *headerValid becomes true as soon as the IP header holds up, even when the result is false,
// because ProcDataToDriver needs it for packets that are not DNS too.
bool IsDnsTraffic(const uint8_t* ip, uint32_t length, uint16_t etherType, bool* headerValid) {
    *headerValid = false;
    uint32_t offset;
    if (etherType == KOV_ETHERTYPE_IPV4) {
        if (kov_iph_sanity(ip, length) != 0) {
            KOV_ERROR("kov_iph_sanity() failed\n");
            return false;
        }
        *headerValid = true;
        const uint16_t fragment = kov_get16(ip + 6);
        if (fragment & 0x3fff) {
            KOV_DEBUG("Received a tunnel packet with fragment 0x%X\n", fragment);
            return false;
        }
        if (ip[9] != kUdp)
            return false;
        offset = (ip[0] & 0x0fu) * 4;
        // From here the header's own total counts, so bytes behind the packet are not taken for
        // UDP.
        length = kov_get16(ip + 2);
    } else if (etherType == KOV_ETHERTYPE_IPV6) {
        if (length < 40 || length < 40u + kov_get16(ip + 4)) {
            KOV_ERROR("Received an IPv6 packet with invalid data length %u-%u\n", length,
                      length < 40 ? 40u : 40u + kov_get16(ip + 4));
            return false;
        }
        *headerValid = true;
        if (ip[6] != kUdp)
            return false;
        offset = 40;
    } else {
        return false;
    }
    return offset + 8 <= length && kov_get16(ip + offset) == 53;
}

namespace {

// Whether TCP options carry kind 50 (kind 0 ends them, kind 1 is one
// byte, any other kind is skipped by its length).
bool has_option_50(const uint8_t* options, uint32_t length) {
    // With the bytes 1, 1, 8, 10 at the start, the walk steps over two single-byte options to
    // position 2 and then skips 10 bytes to position 12.
    for (uint32_t pos = 0; pos < length;) {
        const uint8_t kind = options[pos];
        if (kind == 0)
            return false;
        if (kind == 50)
            return true;
        if (kind == 1) {
            ++pos;
            continue;
        }
        // A length counts its own kind and length bytes, so less than 2 is invalid, and 0 would
        // leave pos in place for ever.
        if (pos + 1 >= length || options[pos + 1] < 2)
            return false;
        pos += options[pos + 1];
    }
    return false;
}

// A TCP packet carrying option 50 marks a video-redirect flow: its source
// is excluded from the tunnel for two seconds.
void check_video_redirect(CKovMSVpn* vpn, const uint8_t* ip, uint32_t length, bool ipv6) {
    const uint32_t offset = ipv6 ? 40 : (ip[0] & 0x0fu) * 4;
    if (offset + 20 > length)
        return;
    const uint8_t* tcp = ip + offset;
    const uint32_t header = (tcp[12] >> 4) * 4u;
    // The data offset counts 4-byte words: a nibble of 8 gives a 32-byte header with 12 bytes of
    // options. Both values given to min are at least 20 after the tests above, so the subtraction
    // cannot wrap, and options cut off by the packet's end are not read.
    if (header <= 20 || !has_option_50(tcp + 20, std::min(header, length - offset) - 20))
        return;
    IKovSplitDnsEnv& env = dns_env(vpn);
    SPAddressRecord record{};
    record.listType = KOV_SP_LIST_EXCLUDE;
    // The port is copied in network order, which is why the log line below converts it. An IPv4
    // address is stored in IPv4-mapped form; its ten leading zero bytes come from the {} above.
    std::memcpy(&record.port, tcp, 2);
    record.expiry = static_cast<uint32_t>(env.NowSeconds() + 2);
    if (ipv6) {
        std::memcpy(record.address, ip + 8, 16);
    } else {
        record.address[10] = record.address[11] = 0xff;
        std::memcpy(record.address + 12, ip + 12, 4);
    }
    env.SPSetParameters(KOV_SP_LIST_EXCLUDE, &record, sizeof record, nullptr);
    char text[INET6_ADDRSTRLEN];
    KOV_DEBUG("SP set exclude ip %s, port %u for video redirect\n",
              inet_ntop(ipv6 ? AF_INET6 : AF_INET, ipv6 ? ip + 8 : ip + 12, text, sizeof text), ntohs(record.port));
    if (env.IsTrafficEnforcementConfigured())
        env.SetTrafficEnforcementParameters(2, &record, sizeof record);
}

}  // namespace

// headerValid must be IsDnsTraffic's result for this same packet, because the header's length
// fields are read here without another check. A packet with nothing to learn from still gives 0.
int ProcDataToDriver(CKovMSVpn* vpn, const uint8_t* ip, uint32_t length, uint16_t etherType, bool headerValid) {
    const bool ipv6 = etherType == KOV_ETHERTYPE_IPV6;
    if (etherType == KOV_ETHERTYPE_IPV4) {
        if (!headerValid) {
            KOV_ERROR("kov_iph_sanity() failed\n");
            return -1;
        }
        const uint16_t fragment = kov_get16(ip + 6);
        if (fragment & 0x3fff) {
            KOV_DEBUG("Received a tunnel packet with fragment 0x%X\n", fragment);
            return 0;
        }
        length = kov_get16(ip + 2);
    } else if (ipv6) {
        if (!headerValid) {
            KOV_ERROR("Received an IPv6 packet with invalid data length %u-%u\n", length, length);
            return -1;
        }
        length = 40u + kov_get16(ip + 4);
    } else {
        return 0;
    }
    const uint8_t protocol = ipv6 ? ip[6] : ip[9];
    IKovSplitDnsEnv& env = dns_env(vpn);
    if (protocol == kTcp && env.ExcludeVideo()) {
        check_video_redirect(vpn, ip, length, ipv6);
        return 0;
    }
    // Answers are parsed under the same condition under which note_dns_query records queries, so
    // without domain rules neither side does any work.
    if (protocol == kUdp && env.IncludeDomainCount() + env.ExcludeDomainCount() > 0) {
        const uint32_t offset = ipv6 ? 40 : (ip[0] & 0x0fu) * 4;
        if (offset + 8 <= length && kov_get16(ip + offset) == 53)
            vpn->m_frames.dnsResponse.Parse(ip, length, ipv6, 0, nullptr, env);
    }
    return 0;
}
