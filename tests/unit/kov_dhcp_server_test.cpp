// The virtual adapter's DHCP server: DISCOVER, REQUEST, INFORM and bad
// messages built by scapy, the replies dissected by scapy; the option
// parser's limits and the reply buffer's.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tunnel/kov_dhcp_server.h"
#include "log_capture.h"
#include "scapy_tool.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The BOOTP parenthesis is left open so that each packet can add fields such as ciaddr or just
// close it. The flags value must stay the last thing in the string, because the bad_flags packet
// cuts off its six characters, 0x8000, and puts another value there.
const std::string kFrom = "IP(src='0.0.0.0',dst='255.255.255.255',id=0x0700)/UDP(sport=68,dport=67)/"
                          "BOOTP(chaddr=bytes.fromhex('020000aabbcc'),xid=0x11223344,flags=0x8000";
// Each reply becomes one Python tuple that is compared as text, so the order of the fields here
// must match the expected strings. Pad options are filtered out; the BOOTP length, which includes
// the padding, is checked as a field of its own.
const std::string kDissect =
    "(lambda p: (p.src, p.dst, p[UDP].sport, p[UDP].dport, p[BOOTP].op, hex(p[BOOTP].xid), p[BOOTP].flags.value, "
    "p[BOOTP].yiaddr, p[BOOTP].chaddr[:6].hex(), [o for o in p[DHCP].options if o != 'pad'], len(p[BOOTP]), "
    "checksums_ok(p)))(IP(b))";

// inet_addr gives network byte order and the constructor takes its addresses in host order, hence
// the swap. AddDNS and AddWINS are given the inet_addr value unswapped; mixing the two would
// reverse the bytes of the address on a little-endian machine.
uint32_t host(const char* text) {
    return ntohl(inet_addr(text));
}

std::unique_ptr<CKovDhcpServer> make_server() {
    // The first address is the one offered to the client, the second its subnet mask, and the
    // third the server's own address, which appears as the reply's source and as server_id.
    auto server = std::make_unique<CKovDhcpServer>(host("10.9.0.5"), host("255.255.255.0"), host("192.0.2.1"));
    server->AddDNS(inet_addr("10.0.0.53"));
    server->AddDNS(inet_addr("10.0.0.54"));
    server->AddWINS(inet_addr("10.0.0.60"));
    return server;
}

// Hands an IPv4/UDP/DHCP packet to the server: the result and the reply.
int handle(CKovDhcpServer& server, const Bytes& packet, Bytes& reply, uint32_t capacity = 1500) {
    // Exact-size copies: a read or write past either is an ASan error.
    std::unique_ptr<uint8_t[]> in(new uint8_t[packet.size()]);
    std::memcpy(in.get(), packet.data(), packet.size());
    // A capacity of 0 still gets a one-byte block, while the server is told the real 0.
    std::unique_ptr<uint8_t[]> out(new uint8_t[capacity ? capacity : 1]);
    uint32_t length = 0;
    // The low four bits of the first byte give the IP header length in 32-bit words: 5 means 20
    // bytes. The UDP header adds 8, so the DHCP message usually starts at byte 28, and its length
    // is the packet size less those 28.
    const uint32_t header = (in[0] & 0x0fu) * 4;
    int result = server.HandlePacket(in.get() + header + 8, static_cast<uint32_t>(packet.size()) - header - 8, in.get(),
                                     in.get() + header, out.get(), capacity, &length);
    // The reply is taken at the length the server reports, also when it fails. The checks for an
    // empty reply therefore require that refusals leave the length at 0.
    reply.assign(out.get(), out.get() + length);
    return result;
}

std::map<std::string, Bytes> build(const std::vector<std::pair<std::string, std::string>>& packets) {
    return kovtest::scapy_build(packets);
}

TEST(DhcpServer, AnswersAsTheyShould) {
    auto p = build({
        {"discover", kFrom + ")/DHCP(options=[('message-type','discover'),'end'])"},
        {"request", kFrom + ")/DHCP(options=[('message-type','request'),('requested_addr','10.9.0.5'),"
                            "('server_id','192.0.2.1'),'end'])"},
        {"other_ip", kFrom + ")/DHCP(options=[('message-type','request'),('requested_addr','10.9.0.77'),'end'])"},
        {"other_server", kFrom + ")/DHCP(options=[('message-type','request'),('requested_addr','10.9.0.5'),"
                                 "('server_id','192.0.2.99'),'end'])"},
        {"inform", "IP(src='10.9.0.5',dst='192.0.2.1',id=9)/UDP(sport=68,dport=67)/"
                   "BOOTP(ciaddr='10.9.0.5',chaddr=bytes.fromhex('020000aabbcc'),xid=5)/"
                   "DHCP(options=[('message-type','inform'),'end'])"},
    });
    // The options of an OFFER or ACK, in order.
    auto granted = [](int type) {
        // The order of the options matters, since the dissection lists them as they were sent.
        // 518400 seconds is a lease of six days.
        return "[('message-type', " + std::to_string(type) +
               "), ('lease_time', 518400), ('server_id', '192.0.2.1'), ('subnet_mask', '255.255.255.0'), "
               "('name_server', '10.0.0.53', '10.0.0.54'), ('NetBIOS_server', '10.0.0.60'), 'end']";
    };
    // OFFER and ACK inside want are marks that are later replaced by the option list. The state is
    // the one expected after the packet has been handled, not before it.
    struct Row {
        const char* packet;
        const char* want;  // dissection; "" for no answer
        uint32_t state;
    } rows[] = {
        {"discover",
         "('192.0.2.1', '255.255.255.255', 67, 68, 2, '0x11223344', 32768, '10.9.0.5', '020000aabbcc', OFFER, 300, True)", 3},
        {"request",
         "('192.0.2.1', '255.255.255.255', 67, 68, 2, '0x11223344', 32768, '10.9.0.5', '020000aabbcc', ACK, 300, True)", 2},
        {"other_ip",
         "('192.0.2.1', '255.255.255.255', 67, 68, 2, '0x11223344', 32768, '0.0.0.0', '020000aabbcc', "
         "[('message-type', 6), ('server_id', '192.0.2.1'), 'end'], 300, True)", 2},
        {"other_server",
         "('192.0.2.1', '255.255.255.255', 67, 68, 2, '0x11223344', 32768, '0.0.0.0', '020000aabbcc', "
         "[('message-type', 6), ('server_id', '192.0.2.1'), 'end'], 300, True)", 0},
        {"inform",
         "('192.0.2.1', '10.9.0.5', 67, 68, 2, '0x5', 0, '0.0.0.0', '020000aabbcc', [('message-type', 5), "
         "('server_id', '192.0.2.1'), ('subnet_mask', '255.255.255.0'), ('name_server', '10.0.0.53', '10.0.0.54'), "
         "('NetBIOS_server', '10.0.0.60'), 'end'], 300, True)", 0},
    };
    // One server handles all rows in order, so the lease state carries over: the discover gives 3,
    // the request 2, the request for another address is refused and stays at 2, and the request
    // naming another server ends at 0. Reordering the rows can change the expected states.
    auto server = make_server();
    std::vector<kovtest::ScapyJob> jobs;
    std::vector<std::string> wants;
    for (const Row& row : rows) {
        Bytes reply;
        // The state is set by hand so that the inform row does not depend on the rows before it;
        // answering an inform leaves it at 0.
        if (std::string(row.packet) == "inform")
            server->m_leaseState = 0;
        ASSERT_EQ(handle(*server, p[row.packet], reply), 0) << row.packet;
        EXPECT_EQ(server->m_leaseState, row.state) << row.packet;
        std::string want = row.want;
        // Replaces the mark with the list for message type 2 or 5. Only the first match is
        // replaced, and a row without a mark, such as a refusal, passes through unchanged.
        for (auto [name, type] : {std::pair{"OFFER", 2}, std::pair{"ACK", 5}})
            if (size_t at = want.find(name); at != std::string::npos)
                want.replace(at, std::strlen(name), granted(type));
        wants.push_back(want);
        jobs.push_back({row.packet, kDissect, reply});
    }
    // The replies are gathered and dissected in one scapy run. The results are looked up by packet
    // name, so the names must differ, while wants is matched by its position in rows.
    auto dissected = kovtest::scapy_run(jobs);
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(dissected[rows[i].packet], wants[i]) << rows[i].packet;
    EXPECT_EQ(std::memcmp(server->m_clientMac, "\x02\x00\x00\xaa\xbb\xcc", 6), 0);
}

// Messages that need no answer return 0 and malformed ones return -1; both leave the reply empty,
// so only the result tells them apart.
TEST(DhcpServer, QuietCasesAndRefusals) {
    // The raw packets break the options by hand. long_int gives option 50 five bytes where an
    // address has four, to_end announces two bytes for option 12 and then stops, and bad_cookie
    // ends the cookie with 0x64 in place of 0x63.
    auto p = build({
        {"discover", kFrom + ")/DHCP(options=[('message-type','discover'),'end'])"},
        {"no_ip", kFrom + ")/DHCP(options=[('message-type','request'),'end'])"},
        {"release", kFrom + ",ciaddr='10.9.0.5')/DHCP(options=[('message-type','release'),'end'])"},
        {"decline", kFrom + ")/DHCP(options=[('message-type','decline'),('requested_addr','10.9.0.5'),'end'])"},
        {"inform_other", kFrom + ",ciaddr='10.9.0.5')/DHCP(options=[('message-type','inform'),('server_id','1.2.3.4'),'end'])"},
        {"unknown", kFrom + ")/DHCP(options=[('message-type',13),'end'])"},
        {"no_type", kFrom + ")/DHCP(options=[('hostname',b'pc'),'end'])"},
        {"bad_op", "IP()/UDP(sport=68,dport=67)/BOOTP(op=3)/DHCP(options=[('message-type','discover'),'end'])"},
        {"bad_flags", kFrom.substr(0, kFrom.size() - 6) + "0x4000)/DHCP(options=[('message-type','discover'),'end'])"},
        {"long_int", kFrom + ")/Raw(bytes.fromhex('63825363350101') + bytes([50, 5, 1, 2, 3, 4, 5]) + bytes([255]))"},
        {"to_end", kFrom + ")/Raw(bytes.fromhex('638253633501010c02'))"},
        {"cookie_only", kFrom + ")/Raw(bytes.fromhex('63825363'))"},
        {"bad_cookie", kFrom + ")/Raw(bytes.fromhex('6382536435010100'))"},
    });
    auto server = make_server();
    kovtest::LogCapture log;
    Bytes reply;
    struct Row {
        const char* packet;
        int result;
        const char* line;
    } rows[] = {
        {"no_ip", 0, "didn't specify any ip"},
        {"release", 0, ""},
        {"decline", 0, ""},
        {"inform_other", 0, "request inform ip from another server 1.2.3.4"},
        {"unknown", -1, "unknown message type 13"},
        {"no_type", -1, "message type option is not present"},
        {"bad_op", -1, "wrong opcode 3"},
        {"bad_flags", -1, "invalid flags 0x40, 0x00"},
        {"long_int", -1, "invalid integer option length 5"},
        {"to_end", -1, "invalid options length"},
        {"cookie_only", -1, "invalid option cookie"},
        {"bad_cookie", -1, "invalid option cookie 0x63 0x82 0x53 0x64"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.packet);
        EXPECT_EQ(handle(*server, p[row.packet], reply), row.result);
        EXPECT_TRUE(reply.empty());
        EXPECT_TRUE(log.contains(row.line)) << log.all();
    }
    EXPECT_EQ(server->m_leaseState, 4u);  // the release was taken

    // Before the tunnel gave an address, a DISCOVER gets a NAK.
    CKovDhcpServer early(0, host("255.255.255.0"), host("192.0.2.1"));
    ASSERT_EQ(handle(early, p["discover"], reply), 0);
    // The first 28 bytes are the IP and UDP headers. The fixed BOOTP part takes 236 more and the
    // cookie 4, then come the code and length of the message type option, so its value is at 28 +
    // 242.
    ASSERT_GT(reply.size(), 28u + 242u);
    EXPECT_EQ(reply[28 + 242], KOV_DHCP_NAK);
    EXPECT_TRUE(log.contains("client ip not set yet"));

    // A reply buffer too small anywhere: refused, nothing written beyond it.
    for (uint32_t capacity : {0u, 12u, 27u, 28u, 200u, 28u + 236u, 28u + 240u, 28u + 243u, 28u + 280u, 28u + 299u}) {
        // The sizes stop the reply at different stages: inside the IP and UDP headers, right after
        // them, inside the BOOTP part, before the cookie, before the options, after the message
        // type and in the padding. The options end at 240 + 38 = 278, so 280 and 299 would hold
        // them but not the full message.
        SCOPED_TRACE(capacity);
        EXPECT_EQ(handle(*server, p["discover"], reply, capacity), -1);
    }
    // 328 bytes is the smallest buffer accepted: 28 of headers and a message padded to 300.
    EXPECT_EQ(handle(*server, p["discover"], reply, 28 + 300), 0);
    EXPECT_EQ(reply.size(), 328u);
}

TEST(DhcpServer, ServerSlotsAndOptionParser) {
    CKovDhcpServer server(1, 2, 3);
    kovtest::LogCapture log;
    // Four DNS and four WINS servers fit, counted separately; a fifth of either is refused.
    for (uint32_t i = 1; i <= 4; ++i) {
        EXPECT_EQ(server.AddDNS(i), 0);
        EXPECT_EQ(server.AddWINS(i), 0);
    }
    EXPECT_EQ(server.AddDNS(5), -1);
    EXPECT_TRUE(log.contains("Too many dns server"));
    EXPECT_EQ(server.AddWINS(5), -1);
    EXPECT_TRUE(log.contains("Too many wins server"));

    kov_dhcp_options options;
    // Read in order: type 1, a pad byte without a length, type 3, the unknown option 200 with two
    // bytes, 255, option 51 with no data, and 255 again. The later type wins. Option 51 is
    // expected to be present although it follows a 255, so that byte does not stop the parser
    // here.
    const uint8_t repeated[] = {53, 1, 1, 0, 53, 1, 3, 200, 2, 9, 9, 255, 51, 0, 255};
    ASSERT_EQ(kov_dhcp_parse_options(repeated, sizeof repeated, &options), 0);
    EXPECT_EQ(options.option[53].value, 3u);
    EXPECT_EQ(options.option[51].value, 0u);
    EXPECT_TRUE(options.option[51].present);
    EXPECT_FALSE(options.option[200].present);
    EXPECT_TRUE(log.contains("has seen option 53"));
    EXPECT_TRUE(log.contains("unknown options 200"));
    // Option 12 is the last byte, with no room for its length, so the parser must refuse it and
    // not read on past the end.
    const uint8_t lengthLast[] = {53, 1, 1, 12};
    EXPECT_EQ(kov_dhcp_parse_options(lengthLast, sizeof lengthLast, &options), -1);
}

}  // namespace
