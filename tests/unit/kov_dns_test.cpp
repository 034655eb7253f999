// DNS on the packet path: questions, the local "no such name" answer of
// split DNS (dissected by scapy), learning addresses and aliases from
// answers, malformed and truncated messages, the hosts file and version
// texts. Packets are built by scapy.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_split_dns_env.h"
#include "tunnel/kov_dns.h"
#include "tunnel/kov_parse_version.h"
#include "log_capture.h"
#include "scapy_tool.h"
#include "test_support.h"

namespace {

using kovtest::FakeSplitDnsEnv;
using Bytes = std::vector<uint8_t>;

// The identification is a fixed, non-zero 0x1234, so that the name-error test can tell a reply
// with the value raised by one from a reply that copies it or leaves it at zero.
const std::string kQuery4 = "IP(src='10.9.0.5',dst='10.0.0.53',id=0x1234)/UDP(sport=40000,dport=53)/";
// The flow label is set because the reply is compared with the query's first four bytes, which
// hold it. The source port differs from the one in kQuery4, so the two rows of expected replies
// cannot be mixed up.
const std::string kQuery6 = "IPv6(src='fd00:9::5',dst='fd00::53',fl=0x12345)/UDP(sport=40001,dport=53)/";
// Mirror image of kQuery4: addresses and ports are swapped, as in the server's answer to that
// query. Tests append the DNS layer as scapy source text.
const std::string kAnswer4 = "IP(src='10.0.0.53',dst='10.9.0.5')/UDP(sport=53,dport=40000)/";

// Maps each packet's label to its raw bytes. Tests look packets up with operator[], which yields
// an empty packet for a misspelt label instead of failing at once.
std::map<std::string, Bytes> build(const std::vector<std::pair<std::string, std::string>>& packets) {
    return kovtest::scapy_build(packets);
}

// Has scapy parse the reply and returns the chosen fields as the text of a Python tuple, which the
// tests compare as one string. The high four bits of the first byte choose between IPv6 and IPv4;
// the last element tells whether the checksums hold.
std::string dissect(const Bytes& reply) {
    // Checksums: scapy recomputes them with the fields deleted.
    const std::string expression =
        "(lambda p: (p.src, p.dst, p[UDP].sport, p[UDP].dport, p[DNS].id, p[DNS].qr, p[DNS].rd, p[DNS].ra, "
        "p[DNS].rcode, p[DNS].qdcount, p[DNS].ancount, p[DNS].qd.qname.decode(), p[DNS].qd.qtype, "
        "checksums_ok(p)))(IPv6(b) if b[0] >> 4 == 6 else IP(b))";
    return kovtest::scapy_run({{"reply", expression, reply}}).at("reply");
}

// An exact-size heap copy, so that a read past the packet is an ASan error.
struct Exact {
    // An empty packet still gets a one-byte allocation while size stays 0. The copy is skipped
    // then, because data() of an empty vector may be null and memcpy does not accept a null
    // pointer.
    explicit Exact(const Bytes& bytes) : data(new uint8_t[bytes.empty() ? 1 : bytes.size()]), size(bytes.size()) {
        if (!bytes.empty())
            std::memcpy(data.get(), bytes.data(), bytes.size());
    }
    std::unique_ptr<uint8_t[]> data;
    size_t size;
};

// Environment shared by most tests: the client addresses are those the packets above use, one name
// is on the exclude list and one on the include list. The list counts are fields of their own, so
// the decision table can change them and leave the rules alone. It is returned by value, so each
// caller can alter its copy freely.
FakeSplitDnsEnv tunnel_env() {
    FakeSplitDnsEnv env;
    env.client4 = inet_addr("10.9.0.5");
    inet_pton(AF_INET6, "fd00:9::5", env.client6);
    env.rules["ads.corp.example"] = {KOV_SP_LIST_EXCLUDE, {htons(0)}};
    env.rules["intra.corp.example"] = {KOV_SP_LIST_INCLUDE, {htons(0)}};
    env.includes = env.excludes = 1;
    return env;
}

TEST(Dns, QuestionIsRead) {
    // Four one-byte NOP options lengthen the IPv4 header of "options" from 20 to 24 bytes. The
    // last three packets are each refused for a different reason: two questions, the answer flag,
    // and an opcode other than a query.
    auto p = build({{"a", kQuery4 + "DNS(id=0xbeef,rd=1,qd=DNSQR(qname='www.corp.example',qtype='AAAA'))"},
                    {"options", "IP(src='10.9.0.5',dst='10.0.0.53',options=[IPOption_NOP()]*4)/UDP(sport=1,dport=53)/"
                                "DNS(qd=DNSQR(qname='x.y'))"},
                    {"two", kQuery4 + "DNS(qd=DNSQR(qname='a.example')/DNSQR(qname='b.example'))"},
                    {"answer", kAnswer4 + "DNS(qr=1,qd=DNSQR(qname='a.example'))"},
                    {"notify", kQuery4 + "DNS(opcode=4,qd=DNSQR(qname='a.example'))"}});
    // One object serves all the packets in turn, so each Parse has to replace what the one before
    // it left. ParseQueryName works on the packet of the latest successful Parse and therefore
    // comes after it.
    CKovDnsRequest request;
    ASSERT_EQ(request.Parse(p["a"].data(), p["a"].size(), false), 0);
    ASSERT_EQ(request.ParseQueryName(), 0);
    EXPECT_STREQ(request.m_szQueryName, "www.corp.example");
    // 28 is the DNS type number of AAAA, and class 1 is IN.
    EXPECT_EQ(request.m_queryType, 28u);
    EXPECT_EQ(request.m_queryClass, 1u);
    // The encoded name takes 1+3 bytes for "www", 1+4 for "corp", 1+7 for "example" and 1 for the
    // closing zero, 18 in all. Type and class add two bytes each.
    EXPECT_EQ(request.m_questionLength, 18u + 4u);
    // The UDP header is found behind a 24-byte IPv4 header.
    ASSERT_EQ(request.Parse(p["options"].data(), p["options"].size(), false), 0);
    EXPECT_EQ(request.m_udp - p["options"].data(), 24);
    ASSERT_EQ(request.ParseQueryName(), 0);
    EXPECT_STREQ(request.m_szQueryName, "x.y");

    kovtest::LogCapture log;
    // The number of questions is checked by ParseQueryName, not by Parse, so the first call
    // succeeds here. The answer flag, the opcode and a null packet are already refused by Parse.
    ASSERT_EQ(request.Parse(p["two"].data(), p["two"].size(), false), 0);
    EXPECT_EQ(request.ParseQueryName(), -1);
    EXPECT_TRUE(log.contains("Dns packet error with 2 questions"));
    EXPECT_EQ(request.Parse(p["answer"].data(), p["answer"].size(), false), -1);
    EXPECT_TRUE(log.contains("Received a DNS request without query flag!"));
    EXPECT_EQ(request.Parse(p["notify"].data(), p["notify"].size(), false), -1);
    EXPECT_TRUE(log.contains("Recevied a non-query DNS request 4"));
    EXPECT_EQ(request.Parse(nullptr, 0, false), -1);
    EXPECT_TRUE(log.contains("data assertion failed"));
}

// Every prefix of a query and an answer, and a name that runs past the
// message: refused, nothing read beyond the buffer.
TEST(Dns, TruncatedPacketsAreRefused) {
    // The query is IPv6 and the answer IPv4, so both header walks are cut at every length. The
    // answer is compressed, which makes some cuts fall inside or right before a name pointer.
    auto p = build({{"q", kQuery6 + "DNS(qd=DNSQR(qname='www.corp.example'))"},
                    {"r", "dns_compress(" + kAnswer4 +
                              "DNS(qr=1,qd=DNSQR(qname='ads.corp.example'),an=DNSRR(rrname='ads.corp.example',"
                              "type='CNAME',rdata='edge.corp.example')/DNSRR(rrname='edge.corp.example',rdata='192.0.2.1')))"}});
    FakeSplitDnsEnv env = tunnel_env();
    for (const char* which : {"q", "r"}) {
        const Bytes& whole = p[which];
        const bool ipv6 = which[0] == 'q';
        // Starts with an empty buffer and stops one byte short of the whole packet, which would be
        // valid for the parser of its own direction.
        for (size_t n = 0; n < whole.size(); ++n) {
            Exact cut(Bytes(whole.begin(), whole.begin() + static_cast<long>(n)));
            CKovDnsRequest request;
            CKovDnsResponse response;
            EXPECT_EQ(request.Parse(cut.data.get(), cut.size, ipv6), -1) << n;
            // The 0 and nullptr are the arguments used throughout for a complete IP packet; a bare
            // DNS message is passed with its own length in place of the 0. Any non-zero result
            // counts as a refusal here.
            EXPECT_NE(response.Parse(cut.data.get(), cut.size, ipv6, 0, nullptr, env), 0) << n;
        }
    }
    // The IP and UDP lengths still say the whole message: cut the buffer
    // only. The header walk stops at the buffer; the length fields are not
    // believed.
    Bytes q = p["q"];
    // 40 bytes of IPv6 header, 8 of UDP and 12 of DNS header put the first label's length byte at
    // offset 60. The value 60 is still a legal label length (the limit is 63) and not a pointer,
    // but only 21 bytes follow it in the packet.
    q[40 + 8 + 12] = 60;  // first label claims 60 bytes
    Exact lying(q);
    CKovDnsRequest request;
    ASSERT_EQ(request.Parse(lying.data.get(), lying.size, true), 0);
    // Parse succeeds because it does not walk the name. The bad label shows up only here, with -2,
    // which differs from the -1 returned for a wrong number of questions.
    EXPECT_EQ(request.ParseQueryName(), -2);
}

TEST(Dns, ExcludedNameFromTunnelGetsNameError) {
    auto p = build({{"v4", kQuery4 + "DNS(id=0xbeef,rd=1,qd=DNSQR(qname='ads.corp.example'))"},
                    {"v6", kQuery6 + "DNS(id=0x0102,rd=1,qd=DNSQR(qname='ads.corp.example',qtype='AAAA'))"}});
    FakeSplitDnsEnv env = tunnel_env();
    // The wanted text lists the fields in the order dissect gives them. Addresses and ports are
    // swapped against the query, the ID is kept (0xbeef is 48879, 0x0102 is 258), rcode 3 means
    // "no such name", and there is one question and no answer. The second character of the packet
    // label also selects the header check below.
    struct Row {
        const char* packet;
        const char* want;
    } rows[] = {
        {"v4", "('10.0.0.53', '10.9.0.5', 53, 40000, 48879, 1, 1, 1, 3, 1, 0, 'ads.corp.example.', 1, True)"},
        {"v6", "('fd00::53', 'fd00:9::5', 53, 40001, 258, 1, 1, 1, 3, 1, 0, 'ads.corp.example.', 28, True)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.packet);
        Exact query(p[row.packet]);
        Bytes out(4096);
        uint32_t length = 0;
        // A result of 1 means that out holds a reply to send back, and length its size. 0 means
        // that the packet goes on its way.
        ASSERT_EQ(HandleDnsCallback(query.data.get(), static_cast<uint32_t>(query.size), out.data(),
                                    static_cast<uint32_t>(out.size()), &length, env),
                  1);
        // Cut to the reported length, or the unused rest of the 4096 bytes would be taken for part
        // of the reply.
        out.resize(length);
        EXPECT_EQ(dissect(out), row.want);
        if (row.packet[1] == '4') {  // identification: one added to the query's as stored
            // Bytes 4 and 5 of an IPv4 header are the identification. Both are read in host order
            // without conversion: on a little-endian machine the bytes 12 34 read as 0x3412, and
            // adding one gives 13 34 on the wire. The cast lets 0xffff wrap to 0.
            uint16_t asked, answered;
            std::memcpy(&asked, p[row.packet].data() + 4, 2);
            std::memcpy(&answered, out.data() + 4, 2);
            EXPECT_EQ(answered, static_cast<uint16_t>(asked + 1));
        } else {  // flow label kept
            EXPECT_EQ(std::memcmp(out.data(), p[row.packet].data(), 4), 0);
        }
    }
    // Option "network-traffic": the query passes unchanged.
    env.option = KOV_SPLIT_OPTION_NETWORK_TRAFFIC;
    kovtest::LogCapture log;
    Bytes out(4096);
    uint32_t length = 0;
    EXPECT_EQ(HandleDnsCallback(p["v4"].data(), static_cast<uint32_t>(p["v4"].size()), out.data(), 4096, &length, env), 0);
    // A passed packet is still copied to out and its length set, so the caller can send on the
    // contents of out whatever the result was.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + length), p["v4"]);
    EXPECT_TRUE(log.contains("HandleDnsCallback result=passthrough"));
    // A reply that would not fit the buffer is not built.
    env.option = KOV_SPLIT_OPTION_BOTH;
    CKovDnsRequest request;
    ASSERT_EQ(request.Parse(p["v4"].data(), p["v4"].size(), false), 0);
    request.initReplyBuffer();
    // The vector has 4096 bytes; only the length argument of 40 makes the reply too large. The
    // reply needs 20 bytes for IPv4, 8 for UDP, 12 for the DNS header and 18+4 for the question,
    // 62 in all. The result is then 0, the same as for a query that passes.
    EXPECT_EQ(request.EnforceSplitDns(out.data(), 40, &length, true, env), 0);
    EXPECT_TRUE(log.contains("reply packet length 62 is greater than buffer length 40"));
}

// The decision table: from the tunnel or not, the option, which lists are
// configured, the enforce-DNS override.
TEST(Dns, NoSuchNameDecisions) {
    // want is true when the query is to be answered locally with "no such name". From the tunnel,
    // that hits excluded names, and with only an include list also names not on it. Outside the
    // tunnel it is the reverse: included names are hit, and with an exclude list also names not on
    // it. The network-traffic option turns all of this off, except that enforceDns overrides it
    // outside the tunnel, as the row with that option and "other.example" shows.
    struct Row {
        bool fromTunnel;
        int option;
        uint32_t includes, excludes;
        bool enforceDns;
        const char* name;
        bool want;
    } rows[] = {
        {true, KOV_SPLIT_OPTION_NETWORK_TRAFFIC, 1, 1, false, "ads.corp.example", false},
        {true, KOV_SPLIT_OPTION_BOTH, 1, 1, false, "ads.corp.example", true},
        {true, KOV_SPLIT_OPTION_BOTH, 1, 1, false, "intra.corp.example", false},
        {true, KOV_SPLIT_OPTION_DNS, 1, 0, false, "other.example", true},
        {true, KOV_SPLIT_OPTION_DNS, 1, 0, false, "intra.corp.example", false},
        {false, KOV_SPLIT_OPTION_NETWORK_TRAFFIC, 1, 0, false, "intra.corp.example", false},
        {false, KOV_SPLIT_OPTION_BOTH, 1, 0, false, "intra.corp.example", true},
        {false, KOV_SPLIT_OPTION_BOTH, 1, 0, false, "other.example", false},
        {false, KOV_SPLIT_OPTION_BOTH, 0, 1, false, "other.example", true},
        {false, KOV_SPLIT_OPTION_BOTH, 0, 1, false, "ads.corp.example", false},
        {false, KOV_SPLIT_OPTION_BOTH, 1, 1, true, "ads.corp.example", false},
        {false, KOV_SPLIT_OPTION_NETWORK_TRAFFIC, 1, 1, true, "other.example", true},
        {false, KOV_SPLIT_OPTION_BOTH, 1, 0, true, "other.example", false},
        {false, KOV_SPLIT_OPTION_BOTH, 1, 1, true, "other.example", true},
        {false, KOV_SPLIT_OPTION_BOTH, 0, 1, true, "other.example", true},
    };
    auto p = build({{"learned", kQuery4 + "DNS(qd=DNSQR(qname='cdn.learned.example'))"}});
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " tunnel " + std::to_string(row.fromTunnel) + " option " +
                     std::to_string(row.option) + " lists " + std::to_string(row.includes) + std::to_string(row.excludes) +
                     " enforce " + std::to_string(row.enforceDns));
        // A fresh environment for each row, so that no setting carries over to the next.
        FakeSplitDnsEnv env = tunnel_env();
        env.option = row.option;
        env.includes = row.includes;
        env.excludes = row.excludes;
        env.enforceDns = row.enforceDns;
        CKovDnsRequest request;
        // The name is put straight into the member that ParseQueryName would fill, since the
        // decision depends on the name and the environment and not on a packet.
        std::strcpy(request.m_szQueryName, row.name);
        EXPECT_EQ(request.DecideNoSuchName(row.fromTunnel, env), row.want);
    }
    // A learned alias counts like the rule it came from.
    FakeSplitDnsEnv env = tunnel_env();
    // The name matches no rule in the environment; the alias entry alone makes it excluded.
    env.aliases["cdn.learned.example"] = {KOV_SP_LIST_EXCLUDE, {}};
    CKovDnsRequest request;
    ASSERT_EQ(request.Parse(p["learned"].data(), p["learned"].size(), false), 0);
    Bytes out(4096);
    uint32_t length = 0;
    // ParseQueryName is not called beforehand: EnforceSplitDns needs only a successful Parse and
    // finds the name itself.
    EXPECT_EQ(request.EnforceSplitDns(out.data(), 4096, &length, true, env), 1);
    // No tunnel yet: every query passes.
    env.ready = false;
    EXPECT_EQ(request.EnforceSplitDns(out.data(), 4096, &length, true, env), 0);
}

std::string mapped(const SPAddressRecord& r) {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, r.address, text, sizeof text);
    return text;
}

TEST(Dns, AnswersTeachAddressesAndAliases) {
    // A CNAME chain with compression pointers in the owner names and the
    // aliases, an A record with TTL 0 and an AAAA record, written out by
    // hand (scapy's own compression garbles nested aliases).
    const std::string hexMessage = "000781800001000400000000"
                                "036164730463" "6f7270076578616d706c650000010001"   // ads.corp.example A IN
                                "c00c000500010000003c00070465646765c010"             // -> edge.<corp.example>
                                "c02e00050001000000" "3c00040161c02e"               // <edge...> -> a.<edge...>
                                "c041000100010000000000" "04c0000207"               // <a.edge...> A 192.0.2.7
                                "c041001c00010000012c0010" "20010db8000000000000000000000007";
    // Name pointers count from the start of the DNS message. The question begins at 12 (c00c) and
    // its "corp" label at 16 (c010). The answers start at 34, and 12 bytes of record header put
    // the first alias at 46 (c02e) and the second at 65 (c041). Inserting a byte anywhere before
    // them means recalculating these pointers.
    auto p = build({{"chain", kAnswer4 + "Raw(bytes.fromhex('" + hexMessage + "'))"}});
    ASSERT_NE(p["chain"][28 + 12 + 18 + 4], 0x03);  // the owner name is a pointer
    // Port 1 in a rule is not handed on as a port: it is dropped, or replaced by port 0 when it
    // stands alone, and the records then get expiry 0. Otherwise the expiry is the time plus the
    // TTL: 300 gives 1800000300, while the A record's TTL of 0 still gives two seconds,
    // 1800000002.
    struct Row {
        std::vector<uint16_t> ports;
        std::vector<uint16_t> want;
        uint32_t expiryA, expiryAaaa;
    } rows[] = {
        {{htons(443)}, {htons(443)}, 1800000002, 1800000300},
        {{htons(80), htons(1), htons(443)}, {htons(80), htons(443)}, 0, 0},
        {{htons(1)}, {htons(0)}, 0, 0},
    };
    for (const Row& row : rows) {
        FakeSplitDnsEnv env = tunnel_env();
        env.rules["ads.corp.example"].ports = row.ports;
        env.rules["ads.corp.example"].index = 5;
        // Has to come before Parse, with the ID of the message (7) and the name it asks for. An
        // answer without a matching sent query is not learned from.
        env.query_sent(7, "ads.corp.example");
        CKovDnsResponse response;
        ASSERT_EQ(response.Parse(p["chain"].data(), p["chain"].size(), false, 0, nullptr, env), 0);
        ASSERT_EQ(env.added.size(), 2u);
        EXPECT_EQ(env.added[0].name, "edge.corp.example");
        EXPECT_EQ(env.added[1].name, "a.edge.corp.example");
        EXPECT_EQ(env.added[1].type, KOV_SP_LIST_EXCLUDE);
        // Both aliases take over the list type and index of the rule for the name first asked
        // about, although the second one is reached only through the first. The TTL is that of the
        // CNAME record.
        EXPECT_EQ(env.added[1].index, 5);
        EXPECT_EQ(env.added[1].ttl, 60u);
        ASSERT_EQ(env.handed.size(), 1u);
        EXPECT_EQ(env.handed[0].type, KOV_SP_LIST_EXCLUDE);
        const auto& records = env.handed[0].records;
        // Each address is paired with each port, first the A address with all ports and then the
        // AAAA address. With the ports 80 and 443 this gives four records, so i modulo the number
        // of ports finds the port and the first half is IPv4.
        ASSERT_EQ(records.size(), 2 * row.want.size());
        for (size_t i = 0; i < records.size(); ++i) {
            const bool a = i < row.want.size();
            EXPECT_EQ(records[i].listType, KOV_SP_LIST_EXCLUDE);
            EXPECT_EQ(records[i].port, row.want[i % row.want.size()]);
            EXPECT_EQ(records[i].expiry, a ? row.expiryA : row.expiryAaaa);
            EXPECT_EQ(mapped(records[i]), a ? "::ffff:192.0.2.7" : "2001:db8::7");
        }
    }
    // The DNS message alone, with the option "dns": learned aliases, no
    // addresses handed on.
    FakeSplitDnsEnv env = tunnel_env();
    env.option = KOV_SPLIT_OPTION_DNS;
    env.query_sent(7, "ads.corp.example");
    const Bytes& whole = p["chain"];
    // Drops the 20 bytes of IPv4 header and 8 of UDP. The non-zero length passed to Parse says
    // that the buffer starts with the DNS message.
    Bytes message(whole.begin() + 28, whole.end());
    CKovDnsResponse response;
    ASSERT_EQ(response.Parse(message.data(), message.size(), false, static_cast<uint32_t>(message.size()), nullptr, env), 0);
    EXPECT_EQ(env.added.size(), 2u);
    EXPECT_TRUE(env.handed.empty());
}

// A pointer loop in an alias and in an owner name, a chain that comes back
// to its start, a record whose data length runs past the message.
TEST(Dns, LoopsAndCorruptRecordsEnd) {
    // One question for ads.corp.example, ID 7, and an answer count of 2. Header and question fill
    // 34 bytes, so the data of the first record begins at offset 46, the target of the c02e
    // pointers below.
    const std::string header = "bytes.fromhex('0007818000010002000000000361647304636f7270076578616d706c650000010001')";
    auto p = build({
        // alias: "x" then a pointer back to the "x": x.x.x... without end
        {"self", header + "+bytes.fromhex('c00c000500010000003c00040178c02e') + "
                          "bytes.fromhex('c00c000100010000003c0004c0000201')"},
        // an alias that is a pointer to itself
        {"itself", header + "+bytes.fromhex('c00c000500010000003c0002c02e') + bytes.fromhex('c00c000100010000003c0004c0000201')"},
        // ads -> b.<corp.example> -> ads again, written out by hand
        {"cycle", kAnswer4 + "Raw(" + header + "+bytes.fromhex('c00c000500010000003c00040162c010') + "
                  "bytes.fromhex('c02e000500010000003c0002c00c'))"},
        {"long", header + "+bytes.fromhex('c00c000100010000003c0040c0000201')"},
    });
    kovtest::LogCapture log;
    for (const char* which : {"self", "itself", "long"}) {
        SCOPED_TRACE(which);
        FakeSplitDnsEnv env = tunnel_env();
        env.query_sent(7, "ads.corp.example");
        Exact m(p[which]);
        CKovDnsResponse response;
        // Parse still returns 0: a name that cannot be expanded or a record that runs too long
        // ends the learning but is not reported as a failure. The record in "long" claims 64 bytes
        // of data and has 4.
        EXPECT_EQ(response.Parse(m.data.get(), m.size, false, static_cast<uint32_t>(m.size), nullptr, env), 0);
        EXPECT_TRUE(env.added.empty());
    }
    EXPECT_TRUE(log.contains("Received a corrupt DNS response message"));
    FakeSplitDnsEnv env = tunnel_env();
    env.query_sent(7, "ads.corp.example");
    CKovDnsResponse response;
    ASSERT_EQ(response.Parse(p["cycle"].data(), p["cycle"].size(), false, 0, nullptr, env), 0);
    // The chain is followed once round: b.corp.example and then ads.corp.example are added, and
    // the return to the start does not begin another round. There is no address record, so nothing
    // is handed on.
    ASSERT_EQ(env.added.size(), 2u);
    EXPECT_TRUE(env.handed.empty());

    char name[KOV_DNS_NAME_SIZE];
    // The pointer leads to itself and adds no characters to the name, so the size limit on the
    // output alone could not end this loop.
    const uint8_t loop[] = {0xc0, 0x00};
    EXPECT_FALSE(kov_dns_expand_name(loop, sizeof loop, 0, name));
    // Expansion starts at offset 2, at the pointer, which leads back to the label "a" in front of
    // it.
    const uint8_t two[] = {1, 'a', 0xc0, 0x00};  // a.a.a... until the size limit
    EXPECT_FALSE(kov_dns_expand_name(two, sizeof two, 2, name));
}

// Only an answer to a query seen leaving is learned from, and of it only
// the records about the question's name and the aliases its CNAME chain
// leads to: a forged answer, a second answer to one query, or records about
// other names teach nothing.
TEST(Dns, OnlyAnswersToSentQueriesAboutTheirNameAreLearned) {
    // The first two records of "answer" follow from the question; the last two are about names
    // that neither the question nor its alias leads to. "other id" differs from the query only in
    // the ID, and "other type" keeps the ID but asks for AAAA, so each tests one part of the
    // match.
    auto p = build({
        {"query", kQuery4 + "DNS(id=0x4242,rd=1,qd=DNSQR(qname='intra.corp.example'))"},
        {"answer", kAnswer4 + "DNS(id=0x4242,qr=1,qd=DNSQR(qname='intra.corp.example'),"
                              "an=DNSRR(rrname='intra.corp.example',type='CNAME',rdata='cdn.corp.example')/"
                              "DNSRR(rrname='cdn.corp.example',rdata='192.0.2.7')/"
                              "DNSRR(rrname='bank.example',rdata='198.51.100.9')/"
                              "DNSRR(rrname='other.example',type='CNAME',rdata='x.example'))"},
        {"other id", kAnswer4 + "DNS(id=0x4243,qr=1,qd=DNSQR(qname='intra.corp.example'),"
                                "an=DNSRR(rrname='intra.corp.example',rdata='192.0.2.8'))"},
        {"other type", kAnswer4 + "DNS(id=0x4242,qr=1,qd=DNSQR(qname='intra.corp.example',qtype='AAAA'),"
                                  "an=DNSRR(rrname='intra.corp.example',rdata='192.0.2.8'))"},
    });
    FakeSplitDnsEnv env = tunnel_env();
    Bytes out(4096);
    uint32_t length = 0;
    kovtest::LogCapture log;
    // Answers before any query, or to another ID or question: refused.
    for (const char* name : {"answer", "other id", "other type"}) {
        SCOPED_TRACE(name);
        // The result is 0 because the answer itself still passes; being refused only means that
        // nothing is learned from it.
        EXPECT_EQ(HandleDnsCallback(p[name].data(), static_cast<uint32_t>(p[name].size()), out.data(), 4096,
                                    &length, env),
                  0);
        EXPECT_TRUE(env.added.empty() && env.handed.empty());
    }
    EXPECT_TRUE(log.contains("answers no query sent; not learned from"));
    // The query passes on; its answer is learned from, once.
    ASSERT_EQ(HandleDnsCallback(p["query"].data(), static_cast<uint32_t>(p["query"].size()), out.data(), 4096,
                                &length, env),
              0);
    // The two mismatched answers come first to show that they do not use up the recorded query.
    // The right answer does, so its repetition finds no query and adds nothing; otherwise the
    // counts below would be 2.
    for (const char* name : {"other id", "other type", "answer", "answer"})
        HandleDnsCallback(p[name].data(), static_cast<uint32_t>(p[name].size()), out.data(), 4096, &length, env);
    ASSERT_EQ(env.added.size(), 1u);
    EXPECT_EQ(env.added[0].name, "cdn.corp.example");
    ASSERT_EQ(env.handed.size(), 1u);
    ASSERT_EQ(env.handed[0].records.size(), 1u);
    EXPECT_EQ(mapped(env.handed[0].records[0]), "::ffff:192.0.2.7");
    EXPECT_TRUE(log.contains("for bank.example is not about intra.corp.example; skipped"));
    // A query not answered in time is forgotten.
    HandleDnsCallback(p["query"].data(), static_cast<uint32_t>(p["query"].size()), out.data(), 4096, &length, env);
    // The same query has just been recorded again, so only the clock, moved one second past the
    // lifetime, keeps the answer from being learned. The count of handed lists stays at 1.
    env.now += KovDnsSentQueries::kLifetimeSeconds + 1;
    HandleDnsCallback(p["answer"].data(), static_cast<uint32_t>(p["answer"].size()), out.data(), 4096, &length, env);
    EXPECT_EQ(env.handed.size(), 1u);
}

TEST(Dns, ExceptionAndInactiveLearning) {
    auto p = build({{"r", kAnswer4 + "DNS(qr=1,qd=DNSQR(qname='portal.except.example'),"
                                     "an=DNSRR(rrname='portal.except.example',type='CNAME',rdata='cdn.except.example')/"
                                     "DNSRR(rrname='cdn.except.example',rdata='198.51.100.4'))"},
                    {"none", kAnswer4 + "DNS(qr=1,qd=DNSQR(qname='ads.corp.example'))"}});
    FakeSplitDnsEnv env = tunnel_env();
    // The exception list works on its own: aliases and addresses are learned from the answer with
    // split tunnelling off and no tunnel ready or connected.
    env.split = false;
    env.exception = true;
    env.ready = env.connected = false;
    env.rules["portal.except.example"] = {KOV_SP_LIST_EXCEPTION, {htons(0)}, 2, 1};
    // The packet gives no DNS ID, and scapy's default is 0, so the query is recorded with 0.
    env.query_sent(0, "portal.except.example");
    CKovDnsResponse response;
    ASSERT_EQ(response.Parse(p["r"].data(), p["r"].size(), false, 0, nullptr, env), 0);
    ASSERT_EQ(env.added.size(), 1u);
    EXPECT_EQ(env.added[0].type, KOV_SP_LIST_EXCEPTION);
    // The alias inherits the rule's wildcard flag along with its list type.
    EXPECT_EQ(env.added[0].wildcard, 1);
    ASSERT_EQ(env.handed.size(), 1u);
    EXPECT_EQ(env.handed[0].type, KOV_SP_LIST_EXCEPTION);
    // Neither split tunnelling nor the exception: nothing learned.
    env = tunnel_env();
    env.split = false;
    env.query_sent(0, "portal.except.example");
    // Not learning is no error, so the result is 0. A response without any answer record, below,
    // is one and gives -1.
    EXPECT_EQ(response.Parse(p["r"].data(), p["r"].size(), false, 0, nullptr, env), 0);
    EXPECT_TRUE(env.added.empty() && env.handed.empty());
    kovtest::LogCapture log;
    EXPECT_EQ(response.Parse(p["none"].data(), p["none"].size(), false, 0, nullptr, env), -1);
    EXPECT_TRUE(log.contains("Received a DNS response without answers"));
}

TEST(Dns, DnsServers) {
    CKovDnsRequest request;
    const char* good[] = {"10.0.0.53", "fd00::53"};
    // IPv4 and IPv6 servers may be mixed in one list. An empty list is refused, and a single
    // address that cannot be converted fails the whole call.
    EXPECT_EQ(request.UpdateDnsServers(good, 2), 0);
    EXPECT_EQ(request.m_serverCount, 2u);
    kovtest::LogCapture log;
    EXPECT_EQ(request.UpdateDnsServers(good, 0), -1);
    EXPECT_TRUE(log.contains("scnt assertion failed"));
    const char* bad[] = {"10.0.0.53", "not-an-address"};
    EXPECT_EQ(request.UpdateDnsServers(bad, 2), -1);
    EXPECT_TRUE(log.contains("cannot convert IP address not-an-address"));
}

TEST(Dns, HostsFile) {
    kovtest::TempDir dir;
    // The first line gives one entry for each name before the "#", both with the same address. The
    // second is all comment, the third has no valid address and is skipped, and the fourth
    // separates its fields with a tab.
    kovtest::write_file(dir.file("hosts"), "10.0.0.1 a b # c d\n"
                                           "# 10.0.0.2 commented\n"
                                           "x y\n"
                                           "fd00::1\tsix\n");
    std::vector<KovHostsEntry> table;
    ASSERT_EQ(CKovDns::ParseHostsFile(dir.file("hosts").c_str(), table), 1);
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0].name, "a");
    EXPECT_EQ(table[1].name, "b");
    EXPECT_EQ(table[1].address, "10.0.0.1");
    EXPECT_EQ(table[2].name, "six");
    std::string many;
    for (int i = 0; i < 1100; ++i)
        many += "10.1.0.1 n" + std::to_string(i) + "\n";
    kovtest::write_file(dir.file("many"), many);
    kovtest::LogCapture log;
    ASSERT_EQ(CKovDns::ParseHostsFile(dir.file("many").c_str(), table), 1);
    // Entries past the limit are dropped with a log message and the call still returns 1. The
    // result 0 is for a file that cannot be read.
    EXPECT_EQ(table.size(), 1024u);
    EXPECT_TRUE(log.contains("more than 1024 entries in hosts file"));
    EXPECT_EQ(CKovDns::ParseHostsFile(dir.file("absent").c_str(), table), 0);
}

TEST(Dns, VersionTexts) {
    // Text is split at dots and hyphens. An empty piece gives up its place, so "6..1" has minor 1,
    // but a piece without digits keeps its place as 0, so "a.1" has major 0 and minor 1. With no
    // piece at all the result is -1 and the numbers stay 0. A number too large for an int is held
    // at 2147483647.
    struct Row {
        const char* text;
        int result, major, minor, patch, build;
    } rows[] = {
        {"6.1.5-12", 0, 6, 1, 5, 12},
        {"6", 0, 6, 0, 0, 0},
        {"", -1, 0, 0, 0, 0},
        {"10.2.3.4.5", 0, 10, 2, 3, 4},
        {"..", -1, 0, 0, 0, 0},
        {"6.1.5.12.7", 0, 6, 1, 5, 12},     // pieces beyond the fourth are ignored
        {"6.1a", 0, 6, 1, 0, 0},            // a piece counts by its leading digits
        {"6.1.5-beta", 0, 6, 1, 5, 0},      // a piece without digits is 0
        {"10.0.1 (build 3)", 0, 10, 0, 1, 0},
        {"6.", 0, 6, 0, 0, 0},
        {"a.1", 0, 0, 1, 0, 0},
        {"6..1", 0, 6, 1, 0, 0},            // empty pieces are skipped
        {"99999999999.1", 0, 2147483647, 1, 0, 0},
    };
    for (const Row& row : rows) {
        kov_version v{};
        EXPECT_EQ(kov_parse_version(row.text, &v), row.result) << row.text;
        EXPECT_EQ(v.major, row.major) << row.text;
        EXPECT_EQ(v.minor, row.minor) << row.text;
        EXPECT_EQ(v.patch, row.patch) << row.text;
        EXPECT_EQ(v.build, row.build) << row.text;
        EXPECT_EQ(v.valid, row.result == 0) << row.text;
    }
    kov_version older{}, newer{};
    // The older version has build 12 and the newer one build 0, so the comparison is right only if
    // patch is weighed before build.
    ASSERT_EQ(kov_parse_version("6.1.4-12", &older), 0);
    ASSERT_EQ(kov_parse_version("6.1.5", &newer), 0);
    EXPECT_LT(kov_compare_versions(older, newer), 0);
    EXPECT_GT(kov_compare_versions(newer, older), 0);
    EXPECT_EQ(kov_compare_versions(newer, newer), 0);
}

}  // namespace
