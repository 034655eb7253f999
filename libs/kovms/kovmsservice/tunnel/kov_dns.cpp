// The DNS question parse and the local "no such name" answer of split DNS.
#include "tunnel/kov_dns.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "kov_checksum.h"
#include "kov_inx_addr.h"
#include "kov_ipsec_esp.h"
#include "kov_log.h"
#include "tunnel/kov_packet_bytes.h"
#include "kovplatform/printable_text.h"

namespace {

// Finds the DNS message inside an IPv4 or IPv6 UDP packet, reads its one question, and can write a
// reply packet that says the name does not exist. Parse sets pointers into the caller's packet,
// ParseQueryName reads through them, and EnforceSplitDns asks the split-DNS environment for a
// verdict and fills in a template. Parse must therefore succeed first, and the packet must still
// exist when the reply is built. A question that cannot be read or a reply that does not fit gives
// 0, and the query passes.
constexpr uint32_t kIPv4Reply = 40, kIPv6Reply = 60, kDnsHeader = 12;

}  // namespace

void CKovDns::Clear() {
    m_ipv4 = m_ipv6 = m_udp = m_dns = nullptr;
    m_dnsLength = 0;
    m_szQueryName[0] = '\0';
    m_queryType = m_queryClass = m_questionLength = 0;
}

int CKovDns::Parse(const uint8_t* packet, size_t length, bool ipv6) {
    Clear();
    if (!packet) {
        KOV_ERROR("data assertion failed with error %d!\n", EINVAL);
        return -1;
    }
    size_t end, udp;
    if (ipv6) {
        if (length < 48 || (packet[0] >> 4) != 6 || packet[6] != 17) {
            KOV_DEBUG("DNS packet is not an IPv6 UDP packet (%zu bytes)\n", length);
            return -1;
        }
        // The IPv6 length field leaves out the 40-byte header, while the IPv4 one counts the whole
        // packet; adding 40 makes end mean the same in both branches.
        end = 40 + static_cast<size_t>(kov_get16(packet + 4));
        udp = 40;
        m_ipv6 = packet;
    } else {
        if (length < 28 || (packet[0] >> 4) != 4 || packet[9] != 17) {
            KOV_DEBUG("DNS packet is not an IPv4 UDP packet (%zu bytes)\n", length);
            return -1;
        }
        // IHL counts 4-byte words: 5 gives 20 and 15 gives 60. A value below 5 fails the udp < 20
        // test further down.
        udp = static_cast<size_t>(packet[0] & 0x0f) * 4;
        end = kov_get16(packet + 2);
        m_ipv4 = packet;
    }
    if (udp < 20 || end > length || udp + 8 > end) {
        KOV_DEBUG("DNS packet headers do not fit: header %zu, total %zu, buffer %zu\n", udp, end, length);
        Clear();
        return -1;
    }
    const size_t udpLength = kov_get16(packet + udp + 4);
    // A UDP length of at least 20 guarantees the 12 header bytes, so CKovDnsRequest::Parse can
    // read m_dns[2] without a length test of its own.
    if (udpLength < 8 + kDnsHeader || udp + udpLength > end) {
        KOV_DEBUG("DNS packet UDP length %zu does not fit in %zu bytes\n", udpLength, end - udp);
        Clear();
        return -1;
    }
    m_udp = packet + udp;
    m_dns = m_udp + 8;
    m_dnsLength = static_cast<uint32_t>(udpLength - 8);
    return 0;
}

int CKovDns::ParseQueryName(uint32_t available) {
    m_szQueryName[0] = '\0';
    m_questionLength = 0;
    if (!m_dns || m_dnsLength < kDnsHeader)
        return -1;
    if (available == 0 || available > m_dnsLength)
        available = m_dnsLength;
    const uint16_t questions = kov_get16(m_dns + 4);
    if (questions != 1) {
        KOV_INFO("Dns packet error with %d questions\n", questions);
        return -1;
    }
    uint32_t pos = kDnsHeader, nameLength = 0;
    for (;;) {
        // This can hit only on the first round, when nothing follows the header: an accepted label
        // leaves at least 5 bytes behind it.
        if (pos >= available) {
            KOV_INFO("Dns request pakcet length error %u-%u!\n", available, pos);
            return -2;
        }
        const uint32_t label = m_dns[pos];
        if (label == 0)
            break;
        // A question name has no compression: a length of 64 or more is no
        // label, and room must remain for the zero byte, type and class.
        const uint32_t dot = nameLength ? 1 : 0;
        if (label > 63 || pos + 1 + label + 1 + 4 > available || nameLength + dot + label >= KOV_DNS_NAME_SIZE) {
            KOV_INFO("Dns request pakcet length error %u-%u!\n", available, pos + 1 + label);
            m_szQueryName[0] = '\0';
            return -2;
        }
        if (dot)
            m_szQueryName[nameLength++] = '.';
        for (uint32_t i = 0; i < label; ++i) {
            const uint8_t c = m_dns[pos + 1 + i];
            m_szQueryName[nameLength++] = c > 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
        }
        m_szQueryName[nameLength] = '\0';
        pos += 1 + label;
    }
    // This matters for the root name, whose zero byte comes at once; after a label the room is
    // already proven.
    if (pos + 5 > available) {
        KOV_INFO("Dns request pakcet length error %u-%u!\n", available, pos + 5);
        m_szQueryName[0] = '\0';
        return -2;
    }
    m_queryType = kov_get16(m_dns + pos + 1);
    m_queryClass = kov_get16(m_dns + pos + 3);
    // For a.bc the name fills offsets 12 to 17, so pos is 17 and the length is 17 + 5 - 12 = 10:
    // six name bytes, then type and class.
    m_questionLength = pos + 5 - kDnsHeader;
    KOV_DUMP("Received DNS request for %s with type %d\n", m_szQueryName, static_cast<int>(m_queryType));
    return 0;
}

CKovDnsRequest::~CKovDnsRequest() {
    delete[] m_dnsServers;
}

int CKovDnsRequest::Parse(const uint8_t* packet, size_t length, bool ipv6) {
    if (CKovDns::Parse(packet, length, ipv6) != 0) {
        KOV_DEBUG("failed to parse DNS packet.\n");
        return -1;
    }
    if (m_dns[2] & 0x80) {
        KOV_INFO("Received a DNS request without query flag!\n");
        return -1;
    }
    const unsigned opcode = (m_dns[2] >> 3) & 0x0f;
    if (opcode != 0) {
        KOV_DUMP("Recevied a non-query DNS request %u\n", opcode);
        return -1;
    }
    return 0;
}

int CKovDnsRequest::UpdateDnsServers(const char* const* servers, uint32_t count) {
    if (count == 0 || !servers) {
        KOV_ERROR("scnt assertion failed with error %d!\n", EINVAL);
        return -1;
    }
    // The count drops to 0 together with the old list, so a failed allocation leaves a null
    // pointer and no servers, which the destructor can handle. The argument check above returns
    // earlier and keeps the old list.
    delete[] m_dnsServers;
    m_serverCount = 0;
    m_dnsServers = new (std::nothrow) uint8_t[count][16];
    if (!m_dnsServers) {
        KOV_ERROR("kov_alloc(%d) failed\n", static_cast<int>(count * 16));
        return -1;
    }
    for (uint32_t i = 0; i < count; ++i) {
        kov_inx_addr address{};
        if (!servers[i] || kov_inx_addr_from_str(&address, servers[i]) != 0) {
            KOV_ERROR("cannot convert IP address %s\n",
                      servers[i] ? kovplatform::printable_text(servers[i]).c_str() : "(null)");
            return -1;
        }
        std::memcpy(m_dnsServers[i], address.bytes, 16);
        // The count follows the conversions: if the third text is bad, the result is -1 with the
        // first two servers stored and counted.
        m_serverCount = i + 1;
    }
    return 0;
}

// The templates hold what does not depend on the query. The length and checksum fields stay zero
// here; BuildReply and EnforceSplitDns fill them in, along with the addresses, client port, DNS id
// and question.
void CKovDnsRequest::initReplyBuffer() {
    std::memset(m_ipv4Reply, 0, sizeof m_ipv4Reply);
    std::memset(m_ipv6Reply, 0, sizeof m_ipv6Reply);
    // UDP from port 53, then a DNS header: response, recursion desired and
    // available, "name error", one question.
    auto udpDns = [](uint8_t* p) {
        kov_put16(p, 53);
        p[8 + 2] = 0x81;
        p[8 + 3] = 0x83;
        kov_put16(p + 8 + 4, 1);
    };
    m_ipv4Reply[0] = 0x45;
    m_ipv4Reply[8] = 127;
    m_ipv4Reply[9] = 17;
    udpDns(m_ipv4Reply + 20);
    m_ipv4ReplyLength = kIPv4Reply;
    m_ipv6Reply[0] = 0x60;
    m_ipv6Reply[6] = 17;
    m_ipv6Reply[7] = 255;
    udpDns(m_ipv6Reply + 40);
    m_ipv6ReplyLength = kIPv6Reply;
}

// Reaches a plain split-DNS verdict first; under EnforceDns a second one replaces it for queries
// that are not from the tunnel. A match call returning 0 means a match. The name and an alias can
// match different lists, so include and exclude can both be true.
bool CKovDnsRequest::DecideNoSuchName(bool fromTunnel, IKovSplitDnsEnv& env) {
    KovSpMatch name, alias;
    const int ret1 = env.SPNameMatch(m_szQueryName, &name.type, name.ports, &name.portCount, &name.index,
                                     &name.wildcard);
    const int ret2 = env.SPCNameMatch(m_szQueryName, &alias.type, &alias.wildcard, nullptr, nullptr, nullptr);
    const bool include = (ret1 == 0 && name.type == KOV_SP_LIST_INCLUDE) || (ret2 == 0 && alias.type == KOV_SP_LIST_INCLUDE);
    const bool exclude = (ret1 == 0 && name.type == KOV_SP_LIST_EXCLUDE) || (ret2 == 0 && alias.type == KOV_SP_LIST_EXCLUDE);
    const int option = env.SplitTunnelOption();
    const uint32_t includes = env.IncludeDomainCount(), excludes = env.ExcludeDomainCount();
    // With only an include list, an unlisted name belongs outside the tunnel; with only an exclude
    // list, inside. With 2 includes and 0 excludes, an unlisted name is refused when asked from
    // the tunnel and passes when asked elsewhere, before EnforceDns is considered.
    const bool onlyInclude = includes > 0 && excludes == 0, onlyExclude = excludes > 0 && includes == 0;
    bool noSuchName;
    if (option == KOV_SPLIT_OPTION_NETWORK_TRAFFIC)
        noSuchName = false;
    else if (fromTunnel)
        noSuchName = onlyInclude ? !include : exclude;
    else
        noSuchName = onlyExclude ? !exclude : include;
    // An excluded name still passes here unless the option is network traffic. After that, an
    // include-only setup refuses just the included names, and the remaining cases, including both
    // lists or neither, refuse the name.
    if (!fromTunnel && env.EnforceDns()) {
        if (exclude && option != KOV_SPLIT_OPTION_NETWORK_TRAFFIC)
            noSuchName = false;
        else if (option == KOV_SPLIT_OPTION_NETWORK_TRAFFIC || onlyExclude)
            noSuchName = true;
        else if (onlyInclude)
            noSuchName = include;
        else
            noSuchName = true;
    }
    KOV_DUMP("EnforceSplitDns, ret1=%d, ret2=%d, type1=%d, type2=%d (3/4-in/exclude), bReplyNoSuchName=%d\n", ret1,
             ret2, name.type, alias.type, noSuchName ? 1 : 0);
    KOV_DUMP("EnforceSplitDns, qname=%s, from tunnel=%d, reply no such name = %d\n", m_szQueryName, fromTunnel ? 1 : 0,
             noSuchName ? 1 : 0);
    return noSuchName;
}

// The caller must have checked the room in reply. The buffer must not overlap the request, because
// the template overwrites it before the request's addresses, port and question are read.
uint32_t CKovDnsRequest::BuildReply(uint8_t* reply) {
    const bool ipv6 = m_ipv6 != nullptr;
    const uint32_t ipLength = ipv6 ? 40 : 20;
    std::memcpy(reply, ipv6 ? m_ipv6Reply : m_ipv4Reply, ipv6 ? kIPv6Reply : kIPv4Reply);
    if (ipv6) {
        std::memcpy(reply, m_ipv6, 4);
        std::memcpy(reply + 8, m_ipv6 + 24, 16);
        std::memcpy(reply + 24, m_ipv6 + 8, 16);
    } else {
        uint16_t id;
        // The id is read in machine byte order, so on a little-endian machine the bytes 12 34
        // become 13 34; the cast wraps 0xffff to 0.
        std::memcpy(&id, m_ipv4 + 4, 2);
        id = static_cast<uint16_t>(id + 1);
        std::memcpy(reply + 4, &id, 2);
        std::memcpy(reply + 12, m_ipv4 + 16, 4);
        std::memcpy(reply + 16, m_ipv4 + 12, 4);
    }
    uint8_t* udp = reply + ipLength;
    std::memcpy(udp + 2, m_udp, 2);
    std::memcpy(udp + 8, m_dns, 2);
    const uint32_t udpLength = m_questionLength + 8 + kDnsHeader;
    kov_put16(udp + 4, udpLength);
    std::memcpy(udp + 8 + kDnsHeader, m_dns + kDnsHeader, m_questionLength);
    return ipLength + udpLength;
}

int CKovDnsRequest::EnforceSplitDns(uint8_t* reply, uint32_t capacity, uint32_t* replyLength, bool fromTunnel,
                                    IKovSplitDnsEnv& env) {
    if (ParseQueryName(0) != 0) {
        KOV_DEBUG("EnforceSplitDns,failed to parse query name.\n");
        return 0;
    }
    if (!env.TunnelReady()) {
        KOV_DUMP("EnforceSplitDns, no tunnel yet, let dns qry passthrough.\n");
        return 0;
    }
    if (!DecideNoSuchName(fromTunnel, env))
        return 0;
    if (m_ipv4ReplyLength == 0)
        initReplyBuffer();
    const bool ipv6 = m_ipv6 != nullptr;
    // Must equal what BuildReply returns: a 10-byte question over IPv4 needs 20 + 10 + 8 + 12 = 50
    // bytes.
    const uint32_t total = (ipv6 ? 40 : 20) + m_questionLength + 8 + kDnsHeader;
    if (capacity > KOV_DNS_REPLY_CAPACITY)
        capacity = KOV_DNS_REPLY_CAPACITY;
    if (!reply || total > capacity) {
        KOV_ERROR("EnforceSplitDns: reply packet length %u is greater than buffer length %u\n", total, capacity);
        return 0;
    }
    BuildReply(reply);
    if (ipv6)
        kov_put16(reply + 4, total - 40);
    else
        kov_put16(reply + 2, total);
    uint8_t* udp = reply + (ipv6 ? 40 : 20);
    // The addresses and lengths must be in place by now, and the checksum field must still hold
    // the template's zero, since it lies within the summed bytes.
    int sum = kov_in_transport_checksum(reply, ipv6 ? 23 : KOV_CHECKSUM_FAMILY_IPV4, udp, 17, total);
    // In UDP a checksum field of 0 means that none was computed, so a computed 0 is sent as
    // 0xffff, its equal in one's complement.
    uint16_t stored = static_cast<uint16_t>(sum == 0 ? 0xffff : sum);
    std::memcpy(udp + 6, &stored, 2);
    if (!ipv6) {
        // The header sum covers the total length, id and addresses, so it comes after they are
        // written. IPv6 has no header checksum.
        stored = static_cast<uint16_t>(kov_in_ip_checksum(reply, total));
        std::memcpy(reply + 10, &stored, 2);
    }
    *replyLength = total;
    char server[INET6_ADDRSTRLEN] = "none";
    if (m_serverCount > 0)
        inet_ntop(AF_INET6, m_dnsServers[0], server, sizeof server);
    KOV_DUMP("EnforceSplitDns: Handle DNS request %s to server %s\n", m_szQueryName, server);
    return 1;
}
