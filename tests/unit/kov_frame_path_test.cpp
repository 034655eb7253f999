// The frame path of a driver's adapter: ARP and neighbour solicitations
// answered locally (answers dissected by scapy), DHCP handed to the
// server, frames sent and delivered in order with bounded queues, the
// gateway's commands, DNS answers learned on the way in, and the
// tunnel-info exchange.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "tunnel/CKovMSVpn.h"
#include "fake_split_dns_env.h"
#include "frame_tunnel.h"
#include "tunnel/kov_frame_path.h"
#include "kov_ipsec_keepalive.h"
#include "kov_server_msg.h"
#include "log_capture.h"
#include "scapy_tool.h"
#include "service_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kovtest::FrameTunnel;

// Ready() registers the same six bytes as a binary array, so the two must change together.
const char* kAdapterMac = "02:5a:51:01:01:ff";
// For the adapter's 0xff the sum wraps to 0x00 with no carry, so the byte before it stays 0x01.
const char* kGatewayMac = "02:5a:51:01:01:00";  // the adapter's last byte plus one, modulo 256

// What the driver was handed.
std::mutex g_deliveredLock;
// Guarded by g_deliveredLock. SetUp and FromAdapter empty it, so a check does not see frames of an
// earlier step.
std::vector<Bytes> g_delivered;
// What put_packet returns. SetUp sets it back to 0, because a test that plays a refusing driver
// leaves it at -1.
int g_putResult = 0;

// Stands in for the driver's packet callback. It copies the frame, so the checks do not depend on
// how long the caller's buffer lives, and it records the frame even when g_putResult reports a
// refusal.
int put_packet(const unsigned char* frame, uint32_t length, void*) {
    std::lock_guard lock(g_deliveredLock);
    g_delivered.emplace_back(frame, frame + length);
    return g_putResult;
}

// Records the kind of each response meant for the client and reports success, so that a test can
// compare the whole list with what a gateway command should cause.
class ReplyService : public kovtest::TestService {
public:
    int SendResponseToClient(int, int kind, CKovGateway*) override {
        kinds.push_back(kind);
        return 0;
    }
    std::vector<int> kinds;
};

// Gives each test a new control manager and a configuration with fixed addresses. A test first
// calls Ready() on its own tunnel, then feeds frames from the adapter side or packets from the
// tunnel side and looks at g_delivered, tunnel.sent or env_.
class FramePath : public ::testing::Test {
protected:
    void SetUp() override {
        g_controlManager = new CControlManager();
        config_ = std::make_unique<CClientConfig>(nullptr, nullptr);
        config_->m_strTunnelIPv4 = "10.99.0.2";
        config_->m_strTunnelIPv6 = "fd99::2";
        config_->m_strGwAddress = "10.99.0.254";
        // This address shows up in two places: an ARP request for it gets no answer, and the DHCP
        // offer names it as source and server id.
        config_->m_strRemoteHost = "192.0.2.10";
        config_->m_strNetmask = "255.255.255.0";
        config_->m_dns = {"10.99.0.53"};
        // GatewayCommands expects these two texts, unchanged, as the service's disconnect message.
        config_->m_strLifetimeNotifyMessage = "lifetime ends";
        config_->m_strAdminLogoutNotifyMessage = "admin says bye";
        std::lock_guard lock(g_deliveredLock);
        g_delivered.clear();
        g_putResult = 0;
    }
    void TearDown() override { CControlManager::ReleaseInstance(); }

    // Init, then a registration as a driver would give it.
    void Ready(FrameTunnel& tunnel) {
        ASSERT_EQ(tunnel.Init("gw.example", "alice", config_.get()), 0);
        KovDriverRegistration& r = tunnel.m_frames.registration;
        const uint8_t mac[6] = {0x02, 0x5a, 0x51, 0x01, 0x01, 0xff};
        std::memcpy(r.mac, mac, 6);
        r.putPacket = &put_packet;
        // Comes after the MAC is copied, since the call is given nothing but m_frames to build the
        // reply from.
        kov_frame_prepare_arp_reply(tunnel.m_frames);
        // The tunnel owns the fake once it is in dnsEnv. env_ is only a view of it, valid while
        // that tunnel lives and replaced by the next Ready().
        env_ = new kovtest::FakeSplitDnsEnv();
        tunnel.m_frames.dnsEnv.reset(env_);
    }

    // Runs frames through the driver side; what the driver got back.
    std::vector<Bytes> FromAdapter(FrameTunnel& tunnel, const std::vector<Bytes>& frames) {
        {
            // The lock is given up before the frames run: put_packet takes the same mutex, which
            // is not recursive, so holding it across ProcDriverData would deadlock when the
            // callback runs on this thread.
            std::lock_guard lock(g_deliveredLock);
            g_delivered.clear();
        }
        for (const Bytes& frame : frames)
            EXPECT_EQ(RecvFromDriver(&tunnel, frame.data(), static_cast<uint32_t>(frame.size())), 0);
        // RecvFromDriver leaves the frames waiting in a queue; this call works through them, so
        // the driver's answers are in g_delivered when it returns.
        EXPECT_EQ(ProcDriverData(&tunnel), 0);
        std::lock_guard lock(g_deliveredLock);
        return g_delivered;
    }

    std::unique_ptr<CClientConfig> config_;
    kovtest::FakeSplitDnsEnv* env_ = nullptr;
};

// The start of a scapy expression, a broadcast Ethernet header from the adapter. It ends in a
// slash so that a test can append the next layers directly.
const std::string kEther = std::string("Ether(dst='ff:ff:ff:ff:ff:ff',src='") + kAdapterMac + "')/";

TEST_F(FramePath, ArpAndNeighbourSolicitationsAreAnswered) {
    FrameTunnel tunnel;
    Ready(tunnel);
    auto p = kovtest::scapy_build({
        {"arp", kEther + "ARP(op=1,hwsrc='" + kAdapterMac + "',psrc='10.99.0.2',pdst='10.99.0.1')/Raw(b'\\0'*18)"},
        {"arp_self", kEther + "ARP(op=1,hwsrc='" + kAdapterMac + "',psrc='10.99.0.2',pdst='10.99.0.2')"},
        {"arp_gateway", kEther + "ARP(op=1,hwsrc='" + kAdapterMac + "',psrc='10.99.0.2',pdst='192.0.2.10')"},
        {"ns", kEther + "IPv6(src='fd99::2',dst='ff02::1:ff00:1',hlim=255)/ICMPv6ND_NS(tgt='fd99::1')/"
                        "ICMPv6NDOptSrcLLAddr(lladdr='" + kAdapterMac + "')"},
        {"ns_unicast", kEther + "IPv6(src='fd99::2',dst='fd99::7',hlim=255)/ICMPv6ND_NS(tgt='fd99::7')"},
    });
    // 14 bytes of Ethernet header, 28 of ARP and 18 of padding make 60, the smallest Ethernet
    // frame without its checksum.
    ASSERT_EQ(p["arp"].size(), 60u);
    auto answers = FromAdapter(tunnel, {p["arp"], p["arp_self"], p["arp_gateway"], p["ns"], p["ns_unicast"]});
    // Five requests give three answers, in the order asked. The adapter's own address and the
    // gateway's remote address stay unanswered, so answers[1] and answers[2] belong to the two
    // neighbour solicitations.
    ASSERT_EQ(answers.size(), 3u);
    auto dissected = kovtest::scapy_run({
        {"arp", "(lambda p: (p.dst, p.src, p.type, p[ARP].op, p[ARP].hwsrc, p[ARP].psrc, p[ARP].hwdst, p[ARP].pdst,"
                " len(b)))(Ether(b))", answers[0]},
        {"na", "(lambda p: (p.dst, p.src, p[IPv6].src, p[IPv6].dst, p[IPv6].hlim, p[IPv6].plen, "
               "p[ICMPv6ND_NA].R, p[ICMPv6ND_NA].S, p[ICMPv6ND_NA].O, p[ICMPv6ND_NA].tgt, "
               "p[ICMPv6NDOptDstLLAddr].lladdr, checksums_ok(p[IPv6]), len(b)))(Ether(b))", answers[1]},
        {"na_unicast", "(lambda p: (p[IPv6].src, p[IPv6].dst, p[ICMPv6ND_NA].tgt))(Ether(b))", answers[2]},
    });
    // 2054 is 0x0806, the ARP ether type, and operation 2 is a reply. The length of 42 is 14 + 28:
    // the padding of the request is not sent back.
    EXPECT_EQ(dissected["arp"], std::string("('") + kAdapterMac + "', '" + kGatewayMac + "', 2054, 2, '" + kGatewayMac +
                                    "', '10.99.0.1', '" + kAdapterMac + "', '10.99.0.2', 42)");
    // The payload length 32 is 24 bytes of advertisement plus 8 of link-layer address option; with
    // 40 bytes of IPv6 header and 14 of Ethernet that makes 86. The flags say not a router,
    // solicited, override.
    EXPECT_EQ(dissected["na"], std::string("('") + kAdapterMac + "', '" + kGatewayMac +
                                   "', 'fd99::1', 'fd99::2', 255, 32, 0, 1, 1, 'fd99::1', '" + kGatewayMac +
                                   "', True, 86)");
    // This solicitation carried no source link-layer option and went to a unicast address, and is
    // answered all the same.
    EXPECT_EQ(dissected["na_unicast"], "('fd99::7', 'fd99::2', 'fd99::7')");
    // Requests answered locally must not reach the gateway as well.
    EXPECT_TRUE(tunnel.sent.empty());
}

TEST_F(FramePath, WhatTheAdapterSendsIsChecked) {
    FrameTunnel tunnel;
    Ready(tunnel);
    // Each entry breaks or varies one thing. arp_ipx overwrites bytes 16 and 17, the ARP protocol
    // type behind the 14-byte Ethernet header; v6_cut drops 4 of the 8 data bytes, so the IPv6
    // length promises more than the frame holds.
    auto p = kovtest::scapy_build({
        {"arp_reply", kEther + "ARP(op=2,hwsrc='" + kAdapterMac + "',psrc='10.99.0.2',pdst='10.99.0.1')"},
        {"arp_ipx", "(lambda f: f[:16] + b'\\x81\\x37' + f[18:])(raw(" + kEther + "ARP(op=1,psrc='10.99.0.2',pdst='10.99.0.1')))"},
        {"ns_hop64", kEther + "IPv6(src='fd99::2',dst='ff02::1:ff00:1',hlim=64)/ICMPv6ND_NS(tgt='fd99::1')"},
        {"ns_bad_sum", kEther + "IPv6(src='fd99::2',dst='ff02::1:ff00:1',hlim=255)/ICMPv6ND_NS(tgt='fd99::1',cksum=1)"},
        {"ns_multicast_target", kEther + "IPv6(src='fd99::2',dst='ff02::1',hlim=255)/ICMPv6ND_NS(tgt='ff02::1')"},
        {"udp_foreign", kEther + "IP(src='10.1.1.1',dst='10.2.2.2')/UDP(sport=1000,dport=2000)/Raw(b'x')"},
        {"udp_client", kEther + "IP(src='10.99.0.2',dst='10.2.2.2')/UDP(sport=1000,dport=2000)/Raw(b'x')"},
        {"udp_options", kEther + "IP(src='10.99.0.2',dst='10.2.2.2',options=[IPOption_NOP()]*4)/UDP(sport=53,dport=9)/Raw(b'x')"},
        {"udp_short", kEther + "IP(src='10.99.0.2',dst='10.2.2.2')/UDP(sport=1000,dport=2000,len=200)/Raw(b'x')"},
        {"tcp_foreign", kEther + "IP(src='10.1.1.1',dst='10.2.2.2')/TCP()"},
        {"fragment", kEther + "IP(src='10.99.0.2',dst='10.2.2.2',flags='MF')/UDP()"},
        {"v6_udp", kEther + "IPv6(src='fd99::2',dst='fd00::9')/UDP(sport=5,dport=6)"},
        {"v6_foreign", kEther + "IPv6(src='fd00::1',dst='fd00::9')/UDP(sport=5,dport=6)"},
        {"v6_cut", "(lambda f: f[:-4])(raw(" + kEther + "IPv6(src='fd99::2',dst='fd00::9')/UDP(sport=5,dport=6)/Raw(b'abcdefgh')))"},
        {"lldp", "Ether(dst='01:80:c2:00:00:0e',src='" + std::string(kAdapterMac) + "',type=0x88cc)/Raw(b'\\0'*40)"},
    });
    // In these rows 0 means the frame may enter the tunnel, -1 that it is malformed or an ARP
    // operation not handled, and -2 that its source address or ether type does not belong in the
    // tunnel. An empty line asks for no particular message.
    struct Row {
        const char* frame;
        int result;
        const char* line;
    } rows[] = {
        {"arp_reply", -1, "arp type 0x2 not handled yet"},
        {"arp_ipx", -1, "Received Arp reply packet with invalid protocol info."},
        {"ns_hop64", -1, "Received an invalid NS message"},
        {"ns_bad_sum", -1, "Received an icmp6 message with invalid checksum"},
        {"ns_multicast_target", -1, "Received an invalid NS message"},
        {"udp_foreign", -2, "non-tunnel source IP 10.1.1.1"},
        {"udp_client", 0, ""},
        {"udp_options", 0, ""},
        {"udp_short", -1, "is less than udp length 200"},
        {"tcp_foreign", -2, ""},
        {"fragment", 0, "with fragment 0x2000"},
        {"v6_udp", 0, ""},
        {"v6_foreign", -2, "non-tunnel source IP fd00::1"},
        {"v6_cut", -1, "Received an IPv6 packet with invalid data length"},
        {"lldp", -2, "ether type 0x88cc not handled yet"},
    };
    kovtest::LogCapture log;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.frame);
        const Bytes& frame = p[row.frame];
        uint8_t reply[1500];
        uint32_t replyLength = 0, ipLength = 0;
        uint16_t etherType = 0;
        const uint8_t* ip = nullptr;
        bool ipv6 = false;
        int dns = 0;
        EXPECT_EQ(CheckDriverData(&tunnel, &dns, frame.data(), static_cast<uint32_t>(frame.size()), reply, sizeof reply,
                                  &replyLength, &etherType, &ip, &ipLength, &ipv6),
                  row.result);
        EXPECT_TRUE(log.contains(row.line)) << log.all();
        // Only udp_options has port 53, as its source port. Its four NOP options make the IP
        // header 24 bytes long, so the ports are found only by using the header length: at a fixed
        // offset of 20 the source port would read as 0x0101, or 257.
        EXPECT_EQ(dns, std::string(row.frame) == "udp_options" ? 1 : 0);
        if (row.result == 0) {
            // The result points into the caller's frame, just behind the 14-byte Ethernet header.
            // It is no copy and ends with that frame.
            EXPECT_EQ(ip, frame.data() + 14);
        }
        // Every cut of the frame: no read beyond it.
        for (size_t n = 0; n < frame.size(); ++n) {
            // A heap block of exactly n bytes lets a memory checker catch a read past the cut; in
            // the full frame's buffer the same read would find real bytes. One byte is allocated
            // when n is 0.
            std::unique_ptr<uint8_t[]> cut(new uint8_t[n ? n : 1]);
            std::memcpy(cut.get(), frame.data(), n);
            // The result is not compared, because this loop is about which bytes are read and not
            // about the verdict on a shortened frame.
            CheckDriverData(&tunnel, &dns, cut.get(), static_cast<uint32_t>(n), reply, sizeof reply, &replyLength,
                            &etherType, &ip, &ipLength, &ipv6);
        }
    }
}

TEST_F(FramePath, DhcpFromTheAdapterIsAnsweredByTheServer) {
    FrameTunnel tunnel;
    Ready(tunnel);
    auto p = kovtest::scapy_build({{"discover", kEther + "IP(src='0.0.0.0',dst='255.255.255.255')/UDP(sport=68,dport=67)/"
                                                         "BOOTP(chaddr=bytes.fromhex('025a510101ff'),xid=9)/"
                                                         "DHCP(options=[('message-type','discover'),'end'])"}});
    auto answers = FromAdapter(tunnel, {p["discover"]});
    ASSERT_EQ(answers.size(), 1u);
    auto dissected = kovtest::scapy_run({{"offer",
                                          "(lambda p: (p.dst, p.src, p[IP].src, p[BOOTP].yiaddr, p[DHCP].options[0], "
                                          "p[DHCP].options[2], p[DHCP].options[3], p[DHCP].options[4], checksums_ok(p[IP])))(Ether(b))",
                                          answers[0]}});
    // Message type 2 is an offer. The offered address, mask and name server are the values SetUp
    // put in the configuration, and the frame comes from the gateway's MAC as the ARP answers do.
    EXPECT_EQ(dissected["offer"], std::string("('") + kAdapterMac + "', '" + kGatewayMac +
                                      "', '192.0.2.10', '10.99.0.2', ('message-type', 2), ('server_id', '192.0.2.10'), "
                                      "('subnet_mask', '255.255.255.0'), ('name_server', '10.99.0.53'), True)");
    EXPECT_TRUE(tunnel.sent.empty());
}

// An IPv4 packet of 32 bytes: 20 of IP header, 8 of UDP header and n as four big-endian bytes, so
// 299 ends in 00 00 01 2b. The UDP length is 12, and both checksums are left at zero. The number
// makes a lost or swapped packet visible.
Bytes numbered_packet(uint32_t n) {
    Bytes ip = {0x45, 0, 0, 32, 0, 0, 0, 0, 64, 17, 0, 0, 10, 99, 0, 2, 10, 2, 2, 2, 0x10, 0, 0x20, 0, 0, 12, 0, 0};
    for (int i = 3; i >= 0; --i)
        ip.push_back(static_cast<uint8_t>(n >> (8 * i)));
    return ip;
}

TEST_F(FramePath, FramesPassInOrderWithinBoundedQueues) {
    FrameTunnel tunnel;
    Ready(tunnel);
    std::vector<Bytes> frames;
    for (uint32_t n = 0; n < 300; ++n) {
        Bytes frame(14, 0);
        // Bytes 12 and 13 become 08 00, the IPv4 ether type; the zero MAC addresses do not matter
        // to this path.
        frame[12] = 0x08;
        const Bytes ip = numbered_packet(n);
        frame.insert(frame.end(), ip.begin(), ip.end());
        frames.push_back(frame);
    }
    FromAdapter(tunnel, frames);
    // What goes into the tunnel is the bare IP packet: the 14-byte Ethernet header is gone.
    ASSERT_EQ(tunnel.sent.size(), 300u);
    for (uint32_t n = 0; n < 300; ++n)
        EXPECT_EQ(tunnel.sent[n], numbered_packet(n)) << n;
    EXPECT_EQ(tunnel.m_txPackets.load(), 300u);
    // Buffers go back to a free list for reuse. Its limit keeps a burst of 300 frames from holding
    // on to all of their memory.
    EXPECT_LE(tunnel.m_frames.m_free_buf->GetCountLocked(), KOV_FRAME_FREE_LIMIT + 1);

    // The tunnel side: in order, each with the Ethernet header.
    for (uint32_t n = 0; n < 300; ++n) {
        const Bytes ip = numbered_packet(n);
        ASSERT_EQ(SendDataToDriverQueue(&tunnel, ip.data(), static_cast<uint32_t>(ip.size()), KOV_ETHERTYPE_IPV4), 0);
    }
    // All 300 packets are queued before this single call, which has to empty the queue and keep
    // the order.
    ASSERT_EQ(ProcTunnelData(&tunnel), 0);
    {
        std::lock_guard lock(g_deliveredLock);
        ASSERT_EQ(g_delivered.size(), 300u);
        // Destination is the adapter's MAC, source the gateway's, then the IPv4 ether type.
        const uint8_t header[14] = {0x02, 0x5a, 0x51, 0x01, 0x01, 0xff, 0x02, 0x5a, 0x51, 0x01, 0x01, 0x00, 0x08, 0x00};
        for (uint32_t n = 0; n < 300; ++n) {
            EXPECT_EQ(std::memcmp(g_delivered[n].data(), header, 14), 0);
            EXPECT_EQ(Bytes(g_delivered[n].begin() + 14, g_delivered[n].end()), numbered_packet(n));
        }
    }

    // The 4,097th frame waiting is dropped; the message comes once until a
    // frame is queued again.
    kovtest::LogCapture log;
    const Bytes& frame = frames[0];
    // Nothing runs ProcDriverData in this loop, so the frames pile up until the queue is exactly
    // full.
    for (uint32_t n = 0; n < KOV_FRAME_QUEUE_LIMIT; ++n)
        ASSERT_EQ(RecvFromDriver(&tunnel, frame.data(), static_cast<uint32_t>(frame.size())), 0);
    EXPECT_EQ(RecvFromDriver(&tunnel, frame.data(), static_cast<uint32_t>(frame.size())), -1);
    EXPECT_EQ(RecvFromDriver(&tunnel, frame.data(), static_cast<uint32_t>(frame.size())), -1);
    // Both refused frames count as drops, though only the first of them writes the message.
    EXPECT_EQ(tunnel.m_sendDrops.load(), 2);
    auto count = [&log](const std::string& text) {
        int n = 0;
        for (const auto& line : log.lines())
            n += line.second.find(text) != std::string::npos;
        return n;
    };
    EXPECT_EQ(count("enqueue failed: queue length limit reached: 4096."), 1);
    // A frame too big for a buffer with the tunnel header in front.
    Bytes big(2048 - 16 + 1, 0);
    // With 16 bytes kept free in front, a 2048-byte buffer takes a frame of 2032 bytes; this one
    // has 2033. The queue is still full here, yet the frame is counted as too big.
    EXPECT_EQ(RecvFromDriver(&tunnel, big.data(), static_cast<uint32_t>(big.size())), -1);
    EXPECT_EQ(tunnel.m_tooBig.load(), 1);
    // A driver that refuses: the tunnel side reports it.
    g_putResult = -1;
    const Bytes ip = numbered_packet(1);
    ASSERT_EQ(SendDataToDriverQueue(&tunnel, ip.data(), static_cast<uint32_t>(ip.size()), KOV_ETHERTYPE_IPV4), 0);
    EXPECT_EQ(ProcTunnelData(&tunnel), -1);
}

// Sends each command together with the same packet to a new service and tunnel, so that no row
// sees another's state. A result of 1 goes with a packet passed on to the driver's queue, 0 with a
// command that was dealt with and whose packet goes no further, and -4 with the logout.
TEST_F(FramePath, GatewayCommands) {
    kovtest::ServiceStateDir dir;
    struct Row {
        uint8_t code;
        int result;
        std::vector<int> kinds;
        std::vector<int> keepAlives;
        bool adminLogout;
        const char* message;
        size_t delivered;
    } rows[] = {
        {KOV_VPN_SERVER_COMMAND_LOGOUT, -4, {}, {}, false, "", 0},
        {KOV_VPN_SERVER_COMMAND_LIFETIME_EXPIRE_NOTIFY, 0, {KOV_SERVER_STATUS}, {4}, false, "lifetime ends", 0},
        {KOV_VPN_SERVER_COMMAND_LIFETIME_EXTENSION, 1, {}, {}, false, "", 1},
        {KOV_VPN_SERVER_COMMAND_INACTIVITY_NOTIFY, 0, {KOV_SERVER_STATUS}, {6}, false, "", 0},
        {KOV_VPN_SERVER_COMMAND_INACTIVITY_REACTIVE, 0, {KOV_SERVER_INACTIVITY_REACTIVE}, {}, false, "", 0},
        {KOV_VPN_SERVER_COMMAND_ADMIN_LOGOUT_NOTIFY, 0, {KOV_SERVER_STATUS}, {}, true, "admin says bye", 0},
        {0, 1, {}, {}, false, "", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.code));
        ReplyService service;
        service.SetOnDemand(true);
        FrameTunnel tunnel(&service);
        Ready(tunnel);
        tunnel.gateway_sends(row.code, numbered_packet(7));
        // Both start at zero, so a value other than zero shows that the call set it.
        uint64_t answer = 0, receive = 0;
        EXPECT_EQ(RecvFromSocket(&tunnel, &answer, &receive), row.result);
        EXPECT_EQ(service.kinds, row.kinds);
        EXPECT_EQ(tunnel.keepAlives, row.keepAlives);
        EXPECT_EQ(tunnel.m_bAdminLogout.load(), row.adminLogout);
        EXPECT_STREQ(service.m_szDisconnectMsg, row.message);
        EXPECT_EQ(tunnel.m_frames.m_pak_from_tunnel->GetCountLocked(), row.delivered);
        // The receive time moves only when a packet is delivered; a mere notification leaves it at
        // zero.
        EXPECT_EQ(receive != 0, row.delivered != 0);
    }
    FrameTunnel tunnel;
    Ready(tunnel);
    uint64_t answer = 0, receive = 0;
    EXPECT_EQ(RecvFromSocket(&tunnel, &answer, &receive), 0);  // nothing waiting
    tunnel.gateway_sends(0xff);
    EXPECT_EQ(RecvFromSocket(&tunnel, &answer, &receive), 1);
    // Code 0xff is taken as the answer to a keep-alive: it sets the answer time and raises the
    // counter.
    EXPECT_NE(answer, 0u);
    EXPECT_EQ(tunnel.m_keepAliveAnswers.load(), 1u);
}

TEST_F(FramePath, TunnelPacketsTeachTheSplitTables) {
    FrameTunnel tunnel;
    Ready(tunnel);
    env_->excludes = 1;
    // The learned answer must fall under a rule, here one that excludes this name from the tunnel.
    env_->rules["ads.corp.example"] = {KOV_SP_LIST_EXCLUDE, {0}};
    auto p = kovtest::scapy_build({{"query", kEther + "IP(src='10.99.0.2',dst='10.99.0.53')/UDP(sport=4000,dport=53)/"
                                                       "DNS(id=9,qd=DNSQR(qname='ads.corp.example'))"},
                                   {"answer", "IP(src='10.99.0.53',dst='10.99.0.2')/UDP(sport=53,dport=4000)/"
                                              "DNS(id=9,qr=1,qd=DNSQR(qname='ads.corp.example'),"
                                              "an=DNSRR(rrname='ads.corp.example',rdata='198.51.100.9'))"}});
    // The query leaves through the tunnel first: only its answer is learned.
    FromAdapter(tunnel, {p["query"]});
    tunnel.gateway_sends(0, p["answer"]);
    uint64_t answer = 0, receive = 0;
    EXPECT_EQ(RecvFromSocket(&tunnel, &answer, &receive), 1);
    ASSERT_EQ(env_->handed.size(), 1u);
    EXPECT_EQ(env_->handed[0].records.size(), 1u);
    // Learning from the answer does not use it up: the packet still waits for the driver.
    EXPECT_EQ(tunnel.m_frames.m_pak_from_tunnel->GetCountLocked(), 1u);

    // A TCP packet with option 50 marks a video-redirect flow: its source
    // and port are excluded for two seconds.
    env_->video = true;
    env_->handed.clear();
    auto v = kovtest::scapy_build({{"video", "IP(src='198.51.100.1',dst='10.99.0.2')/"
                                             "TCP(sport=443,options=[('NOP',None),('NOP',None),(50,b'\\0\\0')])"},
                                   {"plain", "IP(src='198.51.100.1',dst='10.99.0.2')/TCP(sport=443,options=[('NOP',None)])"}});
    tunnel.gateway_sends(0, v["plain"]);
    tunnel.gateway_sends(0, v["video"]);
    // Each call takes one packet, and the plain one was sent first. Its options hold no 50, so it
    // must teach nothing.
    EXPECT_EQ(RecvFromSocket(&tunnel, &answer, &receive), 1);
    EXPECT_TRUE(env_->handed.empty());
    EXPECT_EQ(RecvFromSocket(&tunnel, &answer, &receive), 1);
    ASSERT_EQ(env_->handed.size(), 1u);
    ASSERT_EQ(env_->handed[0].records.size(), 1u);
    const SPAddressRecord& record = env_->handed[0].records[0];
    EXPECT_EQ(record.listType, KOV_SP_LIST_EXCLUDE);
    // The port is kept in network byte order, so comparing it with a plain 443 would fail on a
    // little-endian host.
    EXPECT_EQ(record.port, htons(443));
    EXPECT_EQ(record.expiry, env_->now + 2);
    // An IPv4 address is stored in its IPv6-mapped form: ten zero bytes, two of 0xff, then
    // 198.51.100.1.
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 1};
    EXPECT_EQ(std::memcmp(record.address, mapped, 16), 0);
}

// Uses the real driver control in place of Ready(). The inner scope makes the tunnel go away
// before ZorRelease, while the control still exists.
TEST_F(FramePath, DriverRegistration) {
    ASSERT_EQ(ZorInit(), 0);
    {
        FrameTunnel tunnel;
        ASSERT_EQ(tunnel.Init("gw.example", "alice", config_.get()), 0);
        ZorRegister(&tunnel);
        EXPECT_EQ(tunnel.m_frames.registration.putPacket, &CZorDrvCtrl::PutPacket);
        EXPECT_EQ(std::memcmp(tunnel.m_frames.registration.mac, g_zorDrvCtrl->GetMac(), 6), 0);
        EXPECT_EQ(g_zorDrvCtrl->GetCallbackContext(), &tunnel);
        EXPECT_EQ(tunnel.m_frames.arpReplyLength, KOV_ARP_REPLY_LENGTH);
        // The driver control holds a bare pointer to the tunnel as callback context. Unregistering
        // takes the receive callback away, so the driver cannot call into a tunnel that has been
        // destroyed.
        kov_frame_path_unregister(&tunnel);
        EXPECT_EQ(g_zorDrvCtrl->GetReceiveCallback(), nullptr);
        EXPECT_EQ(tunnel.m_frames.registration.putPacket, nullptr);
    }
    ZorRelease();
}

// The rows mark out which responses count: 17 zero bytes do and 16 do not, and 40 bytes of 0x01 do
// only with the mark QVTC at offset 4.
TEST_F(FramePath, TunnelInfoResponses) {
    struct Row {
        Bytes response;
        int result;
        const char* line;
    } rows[] = {
        {Bytes(16, 0), 0, "Tunnel response is lost"},
        {Bytes(17, 0), 1, "Tunnel response packet is received"},
        {[] { Bytes b(40, 1); std::memcpy(b.data() + 4, "QVTC", 4); return b; }(), 1, "Tunnel response packet is received"},
        {Bytes(40, 1), 0, "Tunnel response is lost"},
    };
    for (const Row& row : rows) {
        FrameTunnel tunnel;
        Ready(tunnel);
        kovtest::LogCapture log;
        // Three copies wait in advance, one for each request HandleNLB may send, so a rejected
        // response is followed at once by the next.
        for (int i = 0; i < 3; ++i)
            send(tunnel.fds[1], row.response.data(), row.response.size(), 0);
        EXPECT_EQ(HandleNLB(&tunnel), row.result);
        // An accepted response ends the exchange after one request; otherwise it gives up after
        // three.
        EXPECT_EQ(tunnel.requests, row.result ? 1 : 3);
        EXPECT_TRUE(log.contains(row.line)) << log.all();
    }
}

}  // namespace
