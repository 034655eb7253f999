// ESP through the host's packet loop with four workers a direction: the
// plug-in seals on any worker, yet the frames leave with strictly
// increasing sequence numbers, keep-alives among them, and the gateway
// opens every packet in the order it was read.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "esp_test_support.h"
#include "esp_tunnel_support.h"
#include "tunnel/CClientConfig.h"
#include "service/win10/CControlManagerWin10.h"
#include "tunnel/win10/CKovNATTunnelVpnWin10.h"
#include "TirnelImpl.h"
#include "kovplatform/memory_vpn_channel.h"
#include "kovplatform/packet_loop.h"
#include "kovplatform/tunnel_transport.h"

using namespace kovplatform;

namespace {

constexpr int kSafetyNetMs = 60000;
constexpr uint32_t kPackets = 4000;
constexpr uint8_t kIcmp = 1;

// The plug-in with a connected ESP tunnel keyed for the suite, and the
// gateway's association for it; the tunnel goes with the fixture.
struct EspPlugIn {
    explicit EspPlugIn(const kovtest::EspSuite& suite) : keys(suite) {
        g_controlManager = new CControlManagerWin10();
        config.m_strTunnelIPv4 = "10.99.0.2";
        config.m_strGwAddress = "10.99.0.254";
        config.m_strRemoteHost = "127.0.0.1";
        kovtest::fill_ipsec(config, suite, keys);
        auto* tunnel = new CKovNATTunnelVpnWin10(nullptr);
        g_controlManager->ReplaceTunnel(tunnel);
        keyed = tunnel->Init("127.0.0.1", "order", &config) == 0 && tunnel->init_ipsec() == 0 &&
                kovtest::key_sa(&gateway, suite, keys, true) == 0;
        tunnel->m_connected = 1;  // what a finished connect sets
    }
    ~EspPlugIn() {
        delete g_controlManager->ReplaceTunnel(nullptr);
        CControlManager::ReleaseInstance();
    }
    EspPlugIn(const EspPlugIn&) = delete;
    EspPlugIn& operator=(const EspPlugIn&) = delete;

    kovtest::EspKeys keys;
    CClientConfig config{nullptr, nullptr};
    std::shared_ptr<TirnelImpl> plugin = std::make_shared<TirnelImpl>();
    kov_ipsec_sa gateway;
    bool keyed = false;
};

// The gateway's end of a datagram socket pair; the loop sends on the other.
struct GatewaySocket {
    GatewaySocket() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        transport = std::make_shared<SocketTransport>(TransportKind::Datagram, fds[0]);
        fd = fds[1];
    }
    ~GatewaySocket() { close(fd); }
    GatewaySocket(const GatewaySocket&) = delete;
    GatewaySocket& operator=(const GatewaySocket&) = delete;
    // The next datagram; empty after the safety net or, with wait false,
    // when none is waiting.
    std::vector<uint8_t> receive(bool wait = true) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait ? kSafetyNetMs : 0) != 1)
            return {};
        std::vector<uint8_t> datagram(4096);
        const ssize_t n = recv(fd, datagram.data(), datagram.size(), 0);
        datagram.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return datagram;
    }
    std::shared_ptr<SocketTransport> transport;
    int fd = -1;
};

// Packet number index: a UDP packet carrying its number.
std::vector<uint8_t> numbered_packet(uint32_t index) {
    std::vector<uint8_t> packet = kovtest::inner_packet(200 + index % 300, false, static_cast<uint8_t>(index));
    std::memcpy(packet.data() + 28, &index, sizeof index);
    return packet;
}

// What the gateway saw, frame after frame.
struct GatewayView {
    uint32_t last_seq = 0;
    uint32_t seq_out_of_order = 0;
    uint32_t packets = 0;  // data packets, in the order they came
    uint32_t packets_out_of_order = 0;
    uint32_t keep_alives = 0;
    uint32_t unopened = 0;

    void take(kov_ipsec_sa& gateway, const std::vector<uint8_t>& frame) {
        ASSERT_GE(frame.size(), 8u);
        const uint32_t seq = frame[4] << 24 | frame[5] << 16 | frame[6] << 8 | frame[7];
        if (seq <= last_seq)
            ++seq_out_of_order;
        last_seq = seq;
        const kovtest::Opened opened = kovtest::open_esp(&gateway, frame);
        if (opened.result != 0 || opened.inner.size() < 32) {
            ++unopened;
            return;
        }
        if (opened.inner[9] == kIcmp) {
            ++keep_alives;
            return;
        }
        uint32_t index = 0;
        std::memcpy(&index, opened.inner.data() + 28, sizeof index);
        if (index != packets || opened.inner != numbered_packet(index))
            ++packets_out_of_order;
        ++packets;
    }
};

TEST(EspPacketOrder, FourWorkersSendSequenceNumbersInOrder) {
    const kovtest::EspSuite suites[] = {{"aes128", "sha1"}, {"aes256gcm16", "null"}};
    for (const kovtest::EspSuite& suite : suites) {
        SCOPED_TRACE(std::string(suite.enc) + "/" + suite.auth);
        EspPlugIn esp(suite);
        ASSERT_TRUE(esp.keyed);
        GatewaySocket gateway;
        auto channel = std::make_shared<MemoryVpnChannel>(VpnChannel::Options{});
        PacketLoopOptions options{1, 32, nullptr};  // a keep-alive every millisecond
        options.workers = 4;
        PacketLoop loop(channel, esp.plugin, options);
        loop.start();
        ChannelStartSettings settings;
        settings.ipv4_addresses = std::vector<std::string>{"10.99.0.2"};
        settings.main_transport = gateway.transport;
        channel->start(settings);

        std::thread injector([&] {
            for (uint32_t i = 0; i < kPackets; ++i)
                channel->inject_interface_packet(numbered_packet(i));
        });
        GatewayView view;
        // Every packet, and a keep-alive at least (sent while the flood
        // goes or after it).
        while (view.packets + view.unopened < kPackets || view.keep_alives == 0) {
            const std::vector<uint8_t> frame = gateway.receive();
            if (frame.empty())
                break;  // the safety net
            view.take(esp.gateway, frame);
        }
        injector.join();
        loop.stop();
        for (std::vector<uint8_t> frame; !(frame = gateway.receive(false)).empty();)
            view.take(esp.gateway, frame);

        EXPECT_EQ(view.seq_out_of_order, 0u);
        EXPECT_EQ(view.unopened, 0u);
        EXPECT_EQ(view.packets, kPackets);
        EXPECT_EQ(view.packets_out_of_order, 0u);
        EXPECT_GE(view.keep_alives, 1u);
        EXPECT_EQ(view.keep_alives, loop.stats().keep_alives_sent);
        EXPECT_EQ(loop.stats().failures, 0u);
    }
}

}  // namespace
