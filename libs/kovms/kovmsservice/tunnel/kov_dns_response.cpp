// Learning from DNS answers: the addresses and aliases of names on the
// split-tunnel lists go to the split-tunnel tables.
#include <arpa/inet.h>

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "tunnel/kov_dns.h"
#include "kov_log.h"
#include "tunnel/kov_packet_bytes.h"

namespace {

// Learns addresses and aliases from a DNS answer and hands them to the split-tunnel tables.
// CKovDnsResponse::Parse checks the message, requires that it answers a query noted earlier,
// matches the question's name against the lists and then walks the answer records. Addresses are
// collected and handed over together after the walk, while aliases go to the tables as they are
// met. The walk keeps one position in the message, which skip_owner_name and the record length
// move forward.
constexpr uint16_t kTypeA = 1, kTypeCname = 5, kTypeAaaa = 28, kClassIn = 1;

// Skips the owner name of a record at pos: true with pos behind it, false
// when the message ends first.
int skip_owner_name(const uint8_t* dns, uint32_t length, uint32_t& pos) {
    // A name that starts with a compression pointer is just those 2 bytes. The result is 0 with
    // pos behind the name, -1 when the message ends first, or -2 when the labels add up to too
    // much. Parse stops at -1 but keeps the records gathered so far; at -2 it returns and drops
    // them.
    if (pos < length && (dns[pos] & 0xc0) == 0xc0) {
        pos += 2;
        return pos <= length ? 0 : -1;
    }
    KOV_DUMP("Received DNS response without offset\n");
    const uint32_t limit = length > 28 ? length - 28 : 0;
    uint32_t nameLength = 0;
    while (pos < length && dns[pos] != 0 && (dns[pos] & 0xc0) != 0xc0) {
        nameLength += dns[pos] + 1u;
        if (nameLength > limit) {
            KOV_INFO("Dns response pakcet length error %u-%u!\n", length, nameLength);
            return -2;
        }
        pos += dns[pos] + 1u;
    }
    if (pos >= length)
        return -1;
    // The name ends in one zero byte or a 2-byte pointer: 3 www followed by c0 0c moves pos by 4
    // and then by 2.
    pos += dns[pos] == 0 ? 1 : 2;
    return pos <= length ? 0 : -1;
}

void map_address(const uint8_t* rdata, bool ipv4, uint8_t out[16]) {
    std::memset(out, 0, 16);
    if (ipv4) {
        out[10] = out[11] = 0xff;
        std::memcpy(out + 12, rdata, 4);
    } else {
        std::memcpy(out, rdata, 16);
    }
}

// Port 1 among a rule's ports: learned addresses never expire. The first
// port 1 leaves the list; a list of only that port becomes "all ports".
bool take_infinite_port(KovSpMatch& match) {
    for (uint32_t i = 0; i < match.portCount; ++i) {
        if (match.ports[i] != htons(1))
            continue;
        // The count stays 1 here, so the caller's loop over the ports still makes one record per
        // address. In a longer list the entry is cut out: 443, 1, 80 becomes 443, 80.
        if (match.portCount == 1) {
            match.ports[0] = 0;
            return true;
        }
        std::memmove(match.ports + i, match.ports + i + 1, (match.portCount - i - 1) * sizeof match.ports[0]);
        --match.portCount;
        return true;
    }
    return false;
}

// Tries the name itself first and then the learned aliases. The match is reset in between, so
// nothing the first lookup wrote can mix with the alias result. For KOV_SP_LIST_NONE an alias on
// either the include or the exclude list is accepted.
bool find_match(IKovSplitDnsEnv& env, const char* name, int nameType, KovSpMatch& match) {
    match = KovSpMatch{};
    match.type = nameType;
    if (env.SPNameMatch(name, &match.type, match.ports, &match.portCount, &match.index, &match.wildcard) == 0)
        return true;
    match = KovSpMatch{};
    if (env.SPCNameMatch(name, &match.type, &match.wildcard, match.ports, &match.portCount, &match.index) != 0)
        return false;
    // An alias learned for one kind of list matches only that kind.
    return nameType == KOV_SP_LIST_EXCEPTION ? match.type == KOV_SP_LIST_EXCEPTION
                                                      : match.type == KOV_SP_LIST_INCLUDE || match.type == KOV_SP_LIST_EXCLUDE;
}

// The addresses an answer taught go to the enforcer exception's list (while
// no tunnel stands) and to the split tunnel's list (while the tunnel is
// connected, or excluded addresses under traffic enforcement).
void hand_records_to_lists(IKovSplitDnsEnv& env, std::vector<SPAddressRecord>& records, bool exceptionMatch,
                           const KovSpMatch* split, bool tunnelReady, void* callback) {
    const int bytes = static_cast<int>(records.size() * sizeof(SPAddressRecord));
    if (exceptionMatch) {
        if (tunnelReady) {
            KOV_DUMP("enforcer exception: skip call SPSetParameters to set IP since tunnel is connected\n");
        } else {
            KOV_DEBUG("enforcer exception: call SPSetParameters to set %d IPs\n", static_cast<int>(records.size()));
            env.SPSetParameters(KOV_SP_LIST_EXCEPTION, records.data(), bytes, callback);
        }
    }
    if (split && env.SplitTunnelOption() != KOV_SPLIT_OPTION_DNS) {
        const bool enforced = env.IsTrafficEnforcementConfigured();
        // Excluded addresses may go out before the tunnel is connected, but only with traffic
        // enforcement configured and no on-demand mode. Included ones wait for the connection.
        const bool go = env.TunnelConnected() || (split->type == KOV_SP_LIST_EXCLUDE && enforced && !env.OnDemand());
        if (go) {
            KOV_DUMP("call SPSetParameters to set %d %s IPs\n", static_cast<int>(records.size()),
                     split->type == KOV_SP_LIST_EXCLUDE ? "exclude" : "include");
            env.SPSetParameters(split->type, records.data(), bytes, callback);
            if (split->type == KOV_SP_LIST_EXCLUDE && enforced)
                env.SetTrafficEnforcementParameters(2, records.data(), bytes);
        }
    }
}

}  // namespace

// Follows labels and pointers from offset; on false, out may hold part of a name but is still
// terminated. The backwards test alone does not end every loop: a one-letter label at 12 with a
// pointer at 14 back to 12 passes it each round, so the jump limit and the name size are needed
// too.
bool kov_dns_expand_name(const uint8_t* message, uint32_t length, uint32_t offset, char out[KOV_DNS_NAME_SIZE]) {
    std::memset(out, 0, KOV_DNS_NAME_SIZE);
    uint32_t pos = offset, used = 0;
    for (int jumps = 0;;) {
        if (pos >= length)
            return false;
        const uint8_t label = message[pos];
        if (label == 0)
            return used > 0;
        if ((label & 0xc0) == 0xc0) {
            if (pos + 1 >= length)
                return false;
            const uint32_t target = static_cast<uint32_t>(label & 0x3f) << 8 | message[pos + 1];
            // Only backwards: a pointer to itself or further on is a loop.
            if (target >= pos || ++jumps > 127)
                return false;
            pos = target;
            continue;
        }
        // Pointers were handled above, so a length over 63 here has just one of the top two bits
        // set and is no label.
        if (label > 63 || pos + 1 + label > length)
            return false;
        const uint32_t dot = used ? 1 : 0;
        if (used + dot + label >= KOV_DNS_NAME_SIZE)
            return false;
        if (dot)
            out[used++] = '.';
        // Uses the same '?' replacement as ParseQueryName, so an owner name and the question's
        // name stay comparable in in_chain.
        for (uint32_t i = 0; i < label; ++i) {
            const uint8_t c = message[pos + 1 + i];
            out[used++] = c > 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
        }
        pos += 1 + label;
    }
}

int CKovDnsResponse::Parse(const uint8_t* packet, size_t length, bool ipv6, uint32_t dnsLength, void* callback,
                           IKovSplitDnsEnv& env) {
    if (dnsLength != 0) {
        // This path skips the base parse, so pointers left by an earlier packet must be cleared
        // here. The IP and UDP pointers then stay null.
        Clear();
        if (!packet || dnsLength > length || dnsLength < 12) {
            KOV_INFO("Received a corrupt DNS response message\n");
            return -1;
        }
        m_dns = packet;
        m_dnsLength = dnsLength;
    } else if (int result = CKovDns::Parse(packet, length, ipv6); result != 0) {
        return result;
    }
    if (!(m_dns[2] & 0x80)) {
        KOV_INFO("Received a DNS response with query flag!\n");
        return -1;
    }
    const uint16_t answers = kov_get16(m_dns + 6);
    if (answers == 0) {
        KOV_DUMP("Received a DNS response without answers\n");
        return -1;
    }
    // Must come before the lookup of the sent query, which needs the name and type, and before the
    // walk, which needs m_questionLength to find the first record.
    if (int result = ParseQueryName(0); result != 0)
        return result;
    // Only the answer to a query seen leaving is learned from: a forged or
    // stray answer could otherwise put any address on a list.
    const uint16_t id = kov_get16(m_dns);
    if (!env.SentQueries().Take(id, m_szQueryName, m_queryType, env.NowSeconds())) {
        KOV_INFO("DNS answer %u for %s answers no query sent; not learned from\n", id, m_szQueryName);
        return -1;
    }

    const bool exceptionOn = env.EnforcerExceptionEnabled(), splitOn = env.SplitTunnelEnabled();
    if (!exceptionOn && !splitOn)
        return 0;
    KovSpMatch exception, split;
    const bool exceptionMatch = exceptionOn && find_match(env, m_szQueryName, KOV_SP_LIST_EXCEPTION, exception);
    const bool splitMatch = splitOn && find_match(env, m_szQueryName, KOV_SP_LIST_NONE, split);
    if (!exceptionMatch && !splitMatch)
        return 0;
    // Edits the split rule's ports, so it has to run before the walk copies them into records.
    // Port 1 in an exception rule gets no such treatment.
    const bool infinite = splitMatch && take_infinite_port(split);
    // When both lists match, the split rule's ports go into the records, including those handed to
    // the exception list.
    const KovSpMatch& rule = splitMatch ? split : exception;
    const bool tunnelReady = env.TunnelReady();

    std::vector<SPAddressRecord> records;
    // The names the answer may speak of: the question's and the aliases
    // its CNAME chain leads to. A record about any other name is skipped.
    std::vector<std::string> chain{m_szQueryName};
    auto in_chain = [&chain](const char* name) {
        for (const std::string& known : chain)
            if (strcasecmp(known.c_str(), name) == 0)
                return true;
        return false;
    };
    uint32_t pos = 12 + m_questionLength;
    for (uint32_t n = 0; n < answers; ++n) {
        char owner[KOV_DNS_NAME_SIZE];
        // Reads the owner name while pos still points at it; skip_owner_name then moves pos on.
        const bool ownerRead = kov_dns_expand_name(m_dns, m_dnsLength, pos, owner);
        if (int result = skip_owner_name(m_dns, m_dnsLength, pos); result != 0) {
            if (result == -2)
                return -2;
            KOV_INFO("Received a corrupt DNS response message\n");
            break;
        }
        // Ten fixed bytes follow the name: type 2, class 2, time to live 4 and data length 2.
        if (pos + 10 > m_dnsLength) {
            KOV_INFO("Received a corrupt DNS response message\n");
            break;
        }
        const uint16_t type = kov_get16(m_dns + pos), klass = kov_get16(m_dns + pos + 2);
        const uint32_t ttl = kov_get32(m_dns + pos + 4);
        const uint16_t rdlength = kov_get16(m_dns + pos + 8);
        const uint32_t rdata = pos + 10;
        if (rdata + rdlength > m_dnsLength) {
            KOV_INFO("Received a corrupt DNS response message\n");
            break;
        }
        // The chain grows as CNAME records are met, so an address record counts only if the alias
        // that leads to it came earlier in the answer.
        if (!ownerRead || !in_chain(owner)) {
            KOV_INFO("DNS answer record of type %u for %s is not about %s; skipped\n", type,
                     ownerRead ? owner : "(unreadable name)", m_szQueryName);
        } else if ((type == kTypeA && rdlength == 4) || (type == kTypeAaaa && rdlength == 16)) {
            SPAddressRecord record{};
            record.listType = static_cast<uint16_t>(splitMatch ? split.type : KOV_SP_LIST_NONE);
            // An expiry of 0 stands for never. A time to live of 0 is raised to 2 seconds: at time
            // 1000 it gives 1002, while 300 gives 1300.
            record.expiry = infinite ? 0 : static_cast<uint32_t>(env.NowSeconds() + (ttl ? ttl : 2));
            map_address(m_dns + rdata, type == kTypeA, record.address);
            char text[INET6_ADDRSTRLEN] = "";
            inet_ntop(type == kTypeA ? AF_INET : AF_INET6, m_dns + rdata, text, sizeof text);
            // One record per port: an address under a rule with ports 80 and 443 is added twice,
            // and a rule with no ports adds nothing.
            for (uint32_t i = 0; i < rule.portCount; ++i) {
                record.port = rule.ports[i];
                records.push_back(record);
                KOV_DUMP("SP added an %s ip %s, port %u, ttl %u for domain %s, original ttl=%d, infinite ttl=%s\n",
                         record.listType == KOV_SP_LIST_INCLUDE ? "include" : "exclude", text, ntohs(record.port),
                         ttl ? ttl : 2, m_szQueryName, static_cast<int>(ttl), infinite ? "yes" : "no");
            }
        } else if (type == kTypeA || type == kTypeAaaa) {
            KOV_INFO("Received a DNS address record of %u bytes\n", rdlength);
        } else if (type == kTypeCname && klass == kClassIn) {
            char alias[KOV_DNS_NAME_SIZE];
            if (rdlength > 255) {
                KOV_INFO("Received a DNS response with too long CNAME length %d\n", rdlength);
            } else if (kov_dns_expand_name(m_dns, m_dnsLength, rdata, alias)) {
                if (!in_chain(alias))
                    chain.emplace_back(alias);
                // The two lists take aliases at opposite times: the exception list while no tunnel
                // is ready, the split list once it is.
                if (exceptionMatch) {
                    if (tunnelReady)
                        KOV_DUMP("enforcer exception: skip adding cname to matching table since vpn is connected.\n");
                    else
                        env.SPAddCNAME(alias, KOV_SP_LIST_EXCEPTION, exception.wildcard, exception.index, ttl);
                }
                if (splitMatch && tunnelReady)
                    env.SPAddCNAME(alias, split.type, split.wildcard, split.index, ttl);
            }
        }
        // The next record is found from the data length, not from where an alias ended, so skipped
        // and unknown records are stepped over as well.
        pos = rdata + rdlength;
    }

    // Also reached after a corrupt record broke off the walk, so the addresses read before it are
    // still handed over.
    if (!records.empty())
        hand_records_to_lists(env, records, exceptionMatch, splitMatch ? &split : nullptr, tunnelReady, callback);
    return 0;
}
