// The ESP tunnel's transform: configuration intake, encapsulation in the
// plug-in's buffers, decapsulation, keep-alives and the platform's
// receive path, checked against an ESP association keyed as the gateway.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "gateway/CKovGateway.h"
#include "tunnel/win10/CKovNATTunnelVpnWin10.h"
#include "service/IKovAgentSink.h"
#include "esp_test_support.h"
#include "esp_tunnel_support.h"
#include "kov_ipsec_keepalive.h"
#include "TirnelImpl.h"
#include "log_capture.h"
#include "service_test_support.h"
#include "test_support.h"
#include "tirnel_test_channel.h"

namespace {

using kovtest::EspKeys;
using kovtest::EspSuite;

constexpr char kClient[] = "10.99.0.2";
constexpr char kGatewayInside[] = "10.99.0.254";

class TestTunnel : public CKovNATTunnelVpnWin10 {
public:
    explicit TestTunnel(CKovMSService* service = nullptr) : CKovNATTunnelVpnWin10(service) {}
    bool HasKeys() const { return !m_ekeyOut.empty() || !m_ekeyIn.empty() || !m_akeyOut.empty() || !m_akeyIn.empty(); }
};

uint32_t ipv4(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// A UDP socket on loopback standing for the gateway's ESP end; closed when
// it goes.
struct LoopbackGateway {
    LoopbackGateway() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~LoopbackGateway() {
        if (fd >= 0)
            close(fd);
    }
    LoopbackGateway(const LoopbackGateway&) = delete;
    LoopbackGateway& operator=(const LoopbackGateway&) = delete;
    bool ok() const { return port != 0; }
    int fd = -1;
    uint16_t port = 0;
};

class NatTunnel : public ::testing::Test {
protected:
    void TearDown() override {
        tunnel_.reset();
        CControlManager::ReleaseInstance();
    }

    // A tunnel configured and keyed for the pair; the gateway's association
    // in gateway_.
    void Make(const EspSuite& suite, bool ipv6 = false, CKovMSService* service = nullptr) {
        keys_ = std::make_unique<EspKeys>(suite);
        config_ = std::make_unique<CClientConfig>(nullptr, nullptr);
        kovtest::fill_ipsec(*config_, suite, *keys_);
        if (ipv6) {
            config_->m_strTunnelIPv6 = "fd99::2";
            config_->m_strGwAddressIPv6 = "fd99::fe";
        } else {
            config_->m_strTunnelIPv4 = kClient;
            config_->m_strGwAddress = kGatewayInside;
        }
        config_->m_strRemoteHost = "192.0.2.10";
        tunnel_ = std::make_unique<TestTunnel>(service);
        ASSERT_EQ(tunnel_->Init("192.0.2.10", "alice", config_.get()), 0);
        ASSERT_EQ(tunnel_->init_ipsec(), 0);
        gateway_ = std::make_unique<kov_ipsec_sa>();
        ASSERT_EQ(kovtest::key_sa(gateway_.get(), suite, *keys_, true), 0);
    }

    // The plug-in's way: the packet behind header room in a buffer of the
    // capacity, sealed with the next number or the index-th of numbers; the
    // ESP bytes, or nothing when refused.
    std::vector<uint8_t> Encap(const std::vector<uint8_t>& inner, size_t capacity = 4096,
                               const kov_esp_numbers* numbers = nullptr, uint32_t index = 0) {
        std::vector<uint8_t> buffer(capacity);
        const uint32_t header = tunnel_->GetHeaderLength();
        if (header + inner.size() > capacity)
            return {};
        std::memcpy(buffer.data() + header, inner.data(), inner.size());
        uint8_t* frame = nullptr;
        uint32_t length = 0;
        uint8_t* packet = buffer.data() + header;
        const auto size = static_cast<uint32_t>(inner.size());
        const bool ipv6 = (inner[0] >> 4) == 6;
        if ((numbers ? tunnel_->EncapSendNumbered(packet, size, &frame, &length, buffer.data(),
                                                  static_cast<uint32_t>(capacity), ipv6, *numbers, index)
                     : tunnel_->EncapSendData(packet, size, &frame, &length, buffer.data(),
                                              static_cast<uint32_t>(capacity), ipv6)) != 0)
            return {};
        EXPECT_EQ(frame, buffer.data());
        return {frame, frame + length};
    }

    // The gateway's answer to our own keep-alive: an echo reply with the
    // keep-alive's payload, to the client (IPv4); empty when it cannot be built.
    static std::vector<uint8_t> KeepAliveAnswer() {
        std::vector<uint8_t> echo(KOV_KEEPALIVE_IPV4_LENGTH);
        std::atomic<uint64_t> counter{0};
        uint32_t length = 0;
        if (kov_ipsec_construct_keep_alive_packet(echo.data(), &length, &counter, ipv4(kGatewayInside), ipv4(kClient),
                                                  static_cast<uint32_t>(echo.size()), 0) != 0)
            return {};
        echo[20] = 0;  // echo reply
        return echo;
    }

    std::unique_ptr<EspKeys> keys_;
    std::unique_ptr<CClientConfig> config_;
    std::unique_ptr<TestTunnel> tunnel_;
    std::unique_ptr<kov_ipsec_sa> gateway_;
};

const EspSuite kSuites[] = {{"aes128", "sha1"}, {"aes256", "sha1"}, {"aes128gcm16", "null"}, {"aes256gcm16", "null"},
                            {"3des", "md5"}};

TEST_F(NatTunnel, PacketsCrossBothWaysForEveryPair) {
    for (const EspSuite& suite : kSuites) {
        for (bool ipv6 : {false, true}) {
            SCOPED_TRACE(std::string(suite.enc) + "/" + suite.auth + (ipv6 ? " IPv6" : " IPv4"));
            Make(suite, ipv6);
            // Outbound: what the gateway opens is the packet.
            std::vector<uint8_t> inner = kovtest::inner_packet(ipv6 ? 1280 : 1400, ipv6, 3);
            std::vector<uint8_t> esp = Encap(inner);
            ASSERT_FALSE(esp.empty());
            kovtest::Opened opened = kovtest::open_esp(gateway_.get(), esp);
            ASSERT_EQ(opened.result, 0);
            EXPECT_EQ(opened.inner, inner);
            EXPECT_EQ(opened.is_ipv6, ipv6 ? 1 : 0);

            // Inbound: the packet with its family's ethertype.
            std::vector<uint8_t> reply = kovtest::inner_packet(300, ipv6, 9);
            std::vector<uint8_t> sealed = kovtest::seal_esp(gateway_.get(), reply, ipv6);
            uint8_t* out = nullptr;
            uint32_t out_length = 0;
            int keep_alive = -1, code = 0;
            uint16_t ethertype = 0;
            ASSERT_EQ(tunnel_->DecapRecvData(sealed.data(), static_cast<uint32_t>(sealed.size()), &out, &out_length,
                                             &keep_alive, &ethertype, &code),
                      0);
            ASSERT_EQ(out_length, reply.size());
            EXPECT_EQ(std::vector<uint8_t>(out, out + out_length), reply);
            EXPECT_EQ(ethertype, ipv6 ? 0x86DD : 0x0800);
            EXPECT_EQ(keep_alive, 0);
            // The same datagram again is a replay: dropped and counted.
            std::vector<uint8_t> again = kovtest::seal_esp(gateway_.get(), reply, ipv6);
            std::vector<uint8_t> copy = again;
            tunnel_->DecapRecvData(again.data(), static_cast<uint32_t>(again.size()), &out, &out_length, &keep_alive,
                                   &ethertype, &code);
            ASSERT_NE(out_length, 0u);
            const uint64_t errors = tunnel_->GetStatistics().incorrectPacketsReceived;
            tunnel_->DecapRecvData(copy.data(), static_cast<uint32_t>(copy.size()), &out, &out_length, &keep_alive,
                                   &ethertype, &code);
            EXPECT_EQ(out_length, 0u);
            EXPECT_EQ(tunnel_->GetStatistics().incorrectPacketsReceived, errors + 1);
        }
    }
}

TEST_F(NatTunnel, RefusedConfigurationsKeepNoKeys) {
    struct Case {
        const char* name;
        void (*spoil)(CClientConfig&);
        const char* log;
    };
    const Case cases[] = {
        {"no IPsec port", [](CClientConfig& c) { c.m_udpPort = 0; }, "no ip sec server port specified"},
        {"unknown encryption", [](CClientConfig& c) { c.m_strEncAlgo = "aes-512"; }, "kov_ipsec_get_enc_algo(aes-512) failed"},
        {"unknown integrity", [](CClientConfig& c) { c.m_strHmacAlgo = "sha3"; }, "kov_ipsec_get_auth_algo(sha3) failed"},
        {"outbound key shorter than its bits", [](CClientConfig& c) { c.m_ekeyC2s.bits += 8; }, "kov_str2val(c2s_ekey) failed"},
        {"inbound key longer than its bits", [](CClientConfig& c) { c.m_ekeyS2c.bits -= 8; }, "kov_str2val(s2c_ekey) failed"},
        {"odd hex digits", [](CClientConfig& c) { c.m_akeyC2s.val += "0"; }, "kov_str2val(c2s_akey) failed"},
        {"stray character", [](CClientConfig& c) { c.m_akeyS2c.val.GetBuffer()[3] = 'x'; }, "kov_str2val(s2c_akey) failed"},
        {"SPI not hexadecimal", [](CClientConfig& c) { c.m_strC2sSpi = "0xZZ"; }, "SPI is not"},
        {"SPI wider than 32 bits", [](CClientConfig& c) { c.m_strS2cSpi = "0x112233445"; }, "SPI is not"},
    };
    const EspSuite suite{"aes128", "sha1"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EspKeys keys(suite);
        CClientConfig config(nullptr, nullptr);
        kovtest::fill_ipsec(config, suite, keys);
        TestTunnel tunnel;
        ASSERT_EQ(tunnel.SetConfig_priv(&config), 0);
        ASSERT_TRUE(tunnel.HasKeys());
        c.spoil(config);
        kovtest::LogCapture log;
        EXPECT_EQ(tunnel.SetConfig_priv(&config), -1);
        EXPECT_TRUE(log.contains(c.log)) << c.log;
        EXPECT_FALSE(tunnel.HasKeys());
        // No key reaches the log, also on a refusal.
        EXPECT_FALSE(log.contains(kovtest::hex(keys.c2s_ekey.data(), keys.c2s_ekey.size())));
        EXPECT_FALSE(log.contains(kovtest::hex(keys.s2c_akey.data(), keys.s2c_akey.size())));
    }
}

TEST_F(NatTunnel, NothingLeavesBeforeTheKeysAndNothingOverflowsTheBuffer) {
    const EspSuite suite{"aes128", "sha1"};
    EspKeys keys(suite);
    CClientConfig config(nullptr, nullptr);
    kovtest::fill_ipsec(config, suite, keys);
    TestTunnel fresh;
    ASSERT_EQ(fresh.SetConfig_priv(&config), 0);
    std::vector<uint8_t> buffer(2048);
    uint8_t* frame = nullptr;
    uint32_t length = 0;
    // Not keyed yet: refused, not passed in clear.
    EXPECT_EQ(fresh.EncapSendData(buffer.data() + 64, 100, &frame, &length, buffer.data(), 2048, false), -1);

    Make(suite);
    const uint32_t header = tunnel_->GetHeaderLength();
    const uint32_t trailer = tunnel_->GetMaxTrailer();
    std::vector<uint8_t> inner = kovtest::inner_packet(1000, false);
    {
        kovtest::LogCapture log;
        EXPECT_TRUE(Encap(inner, header + trailer + 999).empty());
        EXPECT_TRUE(log.contains("data len too big 1000 max is 999"));
    }
    EXPECT_FALSE(Encap(inner, header + trailer + 1000).empty());
    // A packet without the header room in front of it is refused.
    EXPECT_EQ(tunnel_->EncapSendData(buffer.data() + header - 1, 100, &frame, &length, buffer.data(), 2048, false), -1);
}

TEST_F(NatTunnel, PlatformReceivePathDeliversPacketsButNotKeepAliveAnswers) {
    Make({"aes128gcm16", "null"});
    auto channel = kovtest::make_channel({});
    auto deliver = [&](std::vector<uint8_t> datagram) {
        kovplatform::PacketBufferPtr received = channel->get_receive_packet_buffer();
        if (datagram.size() > received->capacity())
            datagram.resize(received->capacity());
        received->assign(datagram);
        kovplatform::PacketBufferList decapsulated, control;
        tunnel_->Decapsulate(*channel, *received, decapsulated, control);
        EXPECT_TRUE(control.empty());
        std::vector<std::vector<uint8_t>> out;
        while (auto p = decapsulated.remove_at_begin())
            out.emplace_back(p->bytes().begin(), p->bytes().end());
        return out;
    };

    std::vector<uint8_t> packet = kovtest::inner_packet(500, false, 1);
    auto delivered = deliver(kovtest::seal_esp(gateway_.get(), packet, false));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], packet);

    const std::vector<uint8_t> echo = KeepAliveAnswer();
    ASSERT_FALSE(echo.empty());
    {
        kovtest::LogCapture log;
        EXPECT_TRUE(deliver(kovtest::seal_esp(gateway_.get(), echo, false)).empty());
        EXPECT_TRUE(log.contains("Received a keep-alive packet"));
    }

    // Too long for the tunnel's buffer: dropped before decapsulation.
    {
        kovtest::LogCapture log;
        std::vector<uint8_t> big = kovtest::seal_esp(gateway_.get(), kovtest::inner_packet(2040, false), false);
        ASSERT_GT(big.size(), 2048u);
        const uint64_t errors = tunnel_->GetStatistics().incorrectPacketsReceived;
        EXPECT_TRUE(deliver(big).empty());
        EXPECT_TRUE(log.contains("Received packet is too big, length"));
        EXPECT_EQ(tunnel_->GetStatistics().incorrectPacketsReceived, errors);
    }

    // Tampered, truncated and empty datagrams: dropped and counted, never delivered.
    std::vector<uint8_t> tampered = kovtest::seal_esp(gateway_.get(), packet, false);
    tampered[tampered.size() / 2] ^= 1;
    std::vector<uint8_t> truncated = kovtest::seal_esp(gateway_.get(), packet, false);
    truncated.resize(12);
    for (const auto& bad : {tampered, truncated, std::vector<uint8_t>{}}) {
        const uint64_t errors = tunnel_->GetStatistics().incorrectPacketsReceived;
        EXPECT_TRUE(deliver(bad).empty());
        EXPECT_EQ(tunnel_->GetStatistics().incorrectPacketsReceived, errors + 1);
    }
}

// The connect handshake against a gateway on a loopback UDP socket that
// sends other datagrams before the answer to the keep-alive: the gateway's
// traffic for the session, a forged datagram and a runt. Each is passed
// over and the handshake ends with the answer.
TEST_F(NatTunnel, ConnectPassesOverOtherDatagramsUntilTheKeepAliveAnswer) {
    Make({"aes128gcm16", "null"});
    LoopbackGateway end;
    ASSERT_TRUE(end.ok());
    const int gateway = end.fd;

    TirnelImpl plugin;
    auto channel = kovtest::make_channel({});
    kovtest::hold_channel(plugin, channel);
    g_controlManager->SetAgentSink(&plugin);
    tunnel_->SetConnectWait(60000);  // a safety net: the answer ends the wait

    kovtest::LogCapture log;
    auto passed_over = [&] {
        std::vector<std::string> lines = log.messages();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("received data not keep alive") != std::string::npos;
        });
    };
    const std::vector<uint8_t> echo = KeepAliveAnswer();
    ASSERT_FALSE(echo.empty());
    std::vector<uint8_t> forged = kovtest::seal_esp(gateway_.get(), kovtest::inner_packet(200, false), false);
    forged[forged.size() / 2] ^= 1;
    const std::vector<std::vector<uint8_t>> before_the_answer = {
        kovtest::seal_esp(gateway_.get(), kovtest::inner_packet(300, false, 7), false), forged, {0x01, 0x02, 0x03}};

    bool keep_alive_opened = false;
    std::thread gateway_end([&] {
        uint8_t datagram[2048];
        sockaddr_in client{};
        socklen_t client_length = sizeof client;
        pollfd wait{gateway, POLLIN, 0};
        if (poll(&wait, 1, 60000) != 1)
            return;
        ssize_t n = recvfrom(gateway, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&client), &client_length);
        if (n <= 0)
            return;
        keep_alive_opened = kovtest::open_esp(gateway_.get(), {datagram, datagram + n}).result == 0;
        auto send = [&](const std::vector<uint8_t>& bytes) {
            sendto(gateway, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&client), client_length);
        };
        // One at a time: each is passed over before the next leaves.
        for (size_t i = 0; i < before_the_answer.size(); ++i) {
            send(before_the_answer[i]);
            if (!kovtest::wait_until([&] { return passed_over() > static_cast<long>(i); }))
                return;
        }
        send(kovtest::seal_esp(gateway_.get(), echo, false));
    });
    const int result = tunnel_->Connect("127.0.0.1", end.port, nullptr, "alice", "", 30, 5, 5);
    gateway_end.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(keep_alive_opened);
    EXPECT_EQ(passed_over(), static_cast<long>(before_the_answer.size()));
    EXPECT_TRUE(log.contains("IPSec connection succeeded"));

    tunnel_->Disconnect();
    g_controlManager->SetAgentSink(nullptr);
}

TEST_F(NatTunnel, KeepAlivePayloadIsAnEchoRequestToTheGatewayInside) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        Make({"aes256", "sha1"}, ipv6);
        auto channel = kovtest::make_channel({});
        kovplatform::PacketBufferPtr frame;
        tunnel_->GetKeepAlivePayload(*channel, frame);
        ASSERT_TRUE(frame);
        kovtest::Opened opened =
            kovtest::open_esp(gateway_.get(), std::vector<uint8_t>(frame->bytes().begin(), frame->bytes().end()));
        ASSERT_EQ(opened.result, 0);
        const std::vector<uint8_t>& p = opened.inner;
        if (!ipv6) {
            ASSERT_EQ(p.size(), KOV_KEEPALIVE_IPV4_LENGTH);
            EXPECT_EQ(p[9], 1);   // ICMP
            EXPECT_EQ(p[20], 8);  // echo request
            uint32_t source = 0, destination = 0;
            std::memcpy(&source, &p[12], 4);
            std::memcpy(&destination, &p[16], 4);
            EXPECT_EQ(source, ipv4(kClient));
            EXPECT_EQ(destination, ipv4(kGatewayInside));
        } else {
            ASSERT_EQ(p.size(), KOV_KEEPALIVE_IPV6_LENGTH);
            EXPECT_EQ(p[6], 58);
            EXPECT_EQ(p[40], 128);
        }
        // Each keep-alive is a new ESP packet (new sequence number).
        kovplatform::PacketBufferPtr second;
        tunnel_->GetKeepAlivePayload(*channel, second);
        ASSERT_TRUE(second);
        EXPECT_EQ(kovtest::open_esp(gateway_.get(),
                                    std::vector<uint8_t>(second->bytes().begin(), second->bytes().end())).result,
                  0);
    }
}

// A tunnel that went down and is keyed again for the same keys, as its
// retry's connect does: the gateway's association, whose replay window
// refuses a sequence number it has seen, opens every packet of the restored
// tunnel; and the tunnel refuses a packet of the gateway's from before, sent
// again.
TEST_F(NatTunnel, KeyedAgainForTheSameKeysTheAssociationGoesOn) {
    for (const EspSuite& suite : kSuites) {
        SCOPED_TRACE(std::string(suite.enc) + "/" + suite.auth);
        Make(suite);
        auto received = [&](std::vector<uint8_t> datagram) {
            uint8_t* out = nullptr;
            uint32_t out_length = 0;
            int keep_alive = 0, code = 0;
            uint16_t ethertype = 0;
            tunnel_->DecapRecvData(datagram.data(), static_cast<uint32_t>(datagram.size()), &out, &out_length,
                                   &keep_alive, &ethertype, &code);
            return out_length != 0;
        };
        const std::vector<uint8_t> inner = kovtest::inner_packet(200, false, 5);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(kovtest::open_esp(gateway_.get(), Encap(inner)).result, 0);
        const std::vector<uint8_t> before = kovtest::seal_esp(gateway_.get(), kovtest::inner_packet(300, false, 9), false);
        ASSERT_TRUE(received(before));

        tunnel_->Disconnect();
        EXPECT_TRUE(Encap(inner).empty()) << "nothing leaves while the tunnel is down";
        ASSERT_EQ(tunnel_->init_ipsec(), 0);

        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(kovtest::open_esp(gateway_.get(), Encap(inner)).result, 0) << "packet " << i + 1;
        EXPECT_FALSE(received(before));
        EXPECT_TRUE(received(kovtest::seal_esp(gateway_.get(), kovtest::inner_packet(300, false, 9), false)));
    }
}

uint32_t seq_of(const std::vector<uint8_t>& esp) {
    return esp.size() < 8 ? 0 : esp[4] << 24 | esp[5] << 16 | esp[6] << 8 | esp[7];
}

// Numbers set aside in sending order and sealed in another order: each
// frame carries its own, and the gateway opens it. A retry's connect for
// the same keys keeps a reservation good and the counter going; keys set
// afresh make it void, and the numbers start again under the new keys.
TEST_F(NatTunnel, ReservedNumbersOutliveASameKeysRetryButNotFreshKeys) {
    const std::vector<uint8_t> inner = kovtest::inner_packet(200, false, 5);
    for (const EspSuite& suite : kovtest::kAllEspSuites) {
        SCOPED_TRACE(std::string(suite.enc) + "/" + suite.auth);
        Make(suite);
        const kov_esp_numbers first = tunnel_->ReserveSendNumbers(3);
        const kov_esp_numbers second = tunnel_->ReserveSendNumbers(2);
        ASSERT_EQ(first.count, 3u);
        ASSERT_EQ(second.count, 2u);
        EXPECT_EQ(second.first, first.first + 3);
        for (auto [numbers, index] : {std::pair{&second, 1u}, {&first, 0u}, {&second, 0u}}) {
            const std::vector<uint8_t> esp = Encap(inner, 4096, numbers, index);
            EXPECT_EQ(seq_of(esp), numbers->first + index);
            EXPECT_EQ(kovtest::open_esp(gateway_.get(), esp).result, 0);
        }
        EXPECT_TRUE(Encap(inner, 4096, &first, 3).empty()) << "past the reservation";
        EXPECT_EQ(seq_of(Encap(inner)), second.first + 2) << "the counter goes on after the reservations";

        const kov_esp_numbers kept = tunnel_->ReserveSendNumbers(2);
        tunnel_->Disconnect();
        EXPECT_TRUE(Encap(inner, 4096, &kept, 0).empty()) << "nothing leaves while the tunnel is down";
        ASSERT_EQ(tunnel_->init_ipsec(), 0);
        const std::vector<uint8_t> retried = Encap(inner, 4096, &kept, 1);
        EXPECT_EQ(seq_of(retried), kept.first + 1);
        EXPECT_EQ(kovtest::open_esp(gateway_.get(), retried).result, 0);
        EXPECT_EQ(seq_of(Encap(inner)), kept.first + 2);

        const kov_esp_numbers stale = tunnel_->ReserveSendNumbers(2);
        tunnel_->Disconnect();
        ASSERT_EQ(tunnel_->SetConfig_priv(config_.get()), 0);
        ASSERT_EQ(tunnel_->init_ipsec(), 0);
        EXPECT_TRUE(Encap(inner, 4096, &stale, 0).empty()) << "a number of the old keying";
        const kov_esp_numbers fresh = tunnel_->ReserveSendNumbers(1);
        EXPECT_EQ(fresh.first, 1u);
        EXPECT_NE(fresh.keying, stale.keying);
        ASSERT_EQ(kovtest::key_sa(gateway_.get(), suite, *keys_, true), 0);  // the gateway keyed afresh too
        EXPECT_EQ(kovtest::open_esp(gateway_.get(), Encap(inner, 4096, &fresh, 0)).result, 0);
    }
}

// The answer to the connect's keep-alive gives the gateway its post-tunnel
// latency and sets the service's keep-alive echo event, on which the
// gateway's latency measurement waits.
TEST_F(NatTunnel, KeepAliveAnswerSetsTheEchoEventForTheLatency) {
    g_controlManager = new CControlManager();
    kovtest::ServiceStateDir dir;
    kovtest::TestService service;
    kovplatform::Event echo(kovplatform::EventReset::Auto);
    service.m_hKeepAliveEchoEvent = &echo;
    CKovGateway gateway(&service, "192.0.2.10");
    Make({"aes128gcm16", "null"}, false, &service);
    tunnel_->m_gateway = &gateway;
    gateway.m_nPostTunnelLatency = 0;
    auto channel = kovtest::make_channel({});
    auto deliver = [&](const std::vector<uint8_t>& inner) {
        std::vector<uint8_t> datagram = kovtest::seal_esp(gateway_.get(), inner, false);
        kovplatform::PacketBufferPtr received = channel->get_receive_packet_buffer();
        received->assign(datagram);
        kovplatform::PacketBufferList decapsulated, control;
        tunnel_->Decapsulate(*channel, *received, decapsulated, control);
    };

    deliver(kovtest::inner_packet(200, false, 3));  // traffic is no answer
    EXPECT_FALSE(echo.wait(0));
    deliver(KeepAliveAnswer());
    EXPECT_TRUE(echo.wait(0));
    EXPECT_GE(gateway.m_nPostTunnelLatency, 1);
    // Once per connect: later answers leave both alone.
    gateway.m_nPostTunnelLatency = 77;
    deliver(KeepAliveAnswer());
    EXPECT_FALSE(echo.wait(0));
    EXPECT_EQ(gateway.m_nPostTunnelLatency, 77);
    tunnel_->m_gateway = nullptr;
    service.m_hKeepAliveEchoEvent = nullptr;
}

// The sink of a plug-in whose agent is being stopped.
class StoppingAgent : public IKovAgentSink {
public:
    std::shared_ptr<kovplatform::Event> StopEvent() override { return stop; }
    std::shared_ptr<kovplatform::Event> stop = std::make_shared<kovplatform::Event>(kovplatform::EventReset::Manual);
};

// A gateway that never answers the connect's keep-alives: a stop of the
// tunnel from another thread, or the agent's stop event, ends the connect
// at its first wait, however long the wait for the answer would be.
TEST_F(NatTunnel, StopEndsTheConnectWhileTheGatewayIsSilent) {
    for (const bool agentStop : {false, true}) {
        SCOPED_TRACE(agentStop ? "agent stop event" : "tunnel stop");
        Make({"aes128", "sha1"});  // the tunnel made the control manager
        StoppingAgent agent;
        CControlManager::GetInstance()->SetAgentSink(&agent);
        LoopbackGateway end;
        ASSERT_TRUE(end.ok());
        const int gateway = end.fd;
        tunnel_->SetConnectWait(60'000);

        kovtest::LogCapture log;
        int result = 0;
        std::thread connecting(
            [&] { result = tunnel_->Connect("127.0.0.1", end.port, nullptr, "alice", "", 30, 5, 5); });
        // The first keep-alive has reached the silent gateway: the connect waits.
        pollfd first{gateway, POLLIN, 0};
        EXPECT_EQ(poll(&first, 1, 60'000), 1);
        if (agentStop)
            agent.stop->set();
        else
            tunnel_->Stop();
        connecting.join();
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(log.contains("IPSec connection stopped while waiting for the gateway's answer"));
        EXPECT_FALSE(log.contains("IPSec connection failed: no response"));
        // Only the first of the three keep-alives left.
        uint8_t datagram[2048];
        int datagrams = 0;
        while (recv(gateway, datagram, sizeof datagram, MSG_DONTWAIT) > 0)
            ++datagrams;
        EXPECT_EQ(datagrams, 1);

        tunnel_->Disconnect();
        g_controlManager->SetAgentSink(nullptr);
        tunnel_.reset();
        CControlManager::ReleaseInstance();
    }
}

}  // namespace
