// Connect and disconnect again and again, from two threads, while the
// platform's packet threads run: no packet leaves in clear, none reaches a
// tunnel that is not connected, and every tunnel made is stopped and
// deleted exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/CKovGateway.h"
#include "TirnelImpl.h"
#include "kovplatform/memory_vpn_channel.h"
#include "packet_round_trip.h"
#include "scripted_tunnel.h"
#include "service_test_support.h"

using namespace kovplatform;

namespace {

const char kAnswer[] =
    "<response status=\"success\"><netmask>255.255.255.255</netmask><ip-address>10.8.0.2</ip-address>"
    "<ipsec><udp-port>4501</udp-port><ipsec-mode>esp-tunnel</ipsec-mode><enc-algo>aes-128-cbc</enc-algo>"
    "<hmac-algo>sha1</hmac-algo><c2s-spi>0xA1B2C3D4</c2s-spi><s2c-spi>0x0F0E0D0C</s2c-spi>"
    "<akey-s2c><bits>160</bits><val>00112233445566778899aabbccddeeff00112233</val></akey-s2c>"
    "<ekey-s2c><bits>128</bits><val>0102030405060708090a0b0c0d0e0f10</val></ekey-s2c>"
    "<akey-c2s><bits>160</bits><val>ffeeddccbbaa99887766554433221100ffeeddcc</val></akey-c2s>"
    "<ekey-c2s><bits>128</bits><val>100f0e0d0c0b0a090807060504030201</val></ekey-c2s></ipsec></response>";

TEST(TunnelLifeCycles, ReconnectionUnderTrafficNeverPassesAPacketInClear) {
    kovtest::ServiceStateDir dir;
    auto* service = new kovtest::TestService();
    auto* manager = new kovtest::ScriptedControlManager();
    manager->kovMSService = service;
    manager->m_nOsBuildNumber = 15063;
    g_controlManager = manager;
    CKovGateway gateway;

    TirnelImpl plugin;
    VpnChannel::Options options;
    options.configuration = std::make_shared<VpnChannelConfiguration>();
    auto channel = std::make_shared<MemoryVpnChannel>(options);

    constexpr int kPacketThreads = 3;
    constexpr int kCycles = 150;
    std::atomic<bool> stop{false};
    std::atomic<int> clear_frames{0};
    std::atomic<int> wrong_packets{0};
    std::atomic<uint64_t> packet_rounds{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kPacketThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<uint8_t> bytes(120, static_cast<uint8_t>(0x30 + t));
            bytes[0] = 0x45;
            kovtest::PacketRoundTrip trip(kovtest::ScriptedTunnel::IsTunnelFrame);
            while (!stop.load()) {
                const kovtest::PacketRound round = trip.Run(plugin, *channel, bytes);
                clear_frames += round.clear_frames;
                wrong_packets += round.wrong_packets;
                ++packet_rounds;
            }
        });
    }
    // A second thread takes the tunnel down whenever it finds one.
    threads.emplace_back([&] {
        while (!stop.load()) {
            manager->DisconnectVPN();
            std::this_thread::yield();
        }
    });

    // Each cycle waits until the packet threads made a round since the one
    // before, so every tunnel meets traffic (the deadline is only a safety
    // net against a hang). Every third connect fails to start.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    int failed_connects = 0;
    for (int i = 0; i < kCycles; ++i) {
        const uint64_t seen = packet_rounds.load();
        while (packet_rounds.load() < seen + kPacketThreads && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        manager->ipsec.start_result = i % 3 == 2 ? -1 : 0;
        manager->ssl.available = false;
        int result = i % 2 == 0 ? manager->SetConfig(&gateway, 0, "192.0.2.10", "", 443, nullptr, "portal", kAnswer,
                                                     nullptr)
                                : manager->ConnectVPN();
        failed_connects += result < 0;
        if (i % 5 == 4)
            manager->DisconnectVPN();
    }
    stop.store(true);
    for (std::thread& thread : threads)
        thread.join();
    manager->DisconnectVPN();

    EXPECT_GT(failed_connects, 0);
    EXPECT_EQ(clear_frames.load(), 0);
    EXPECT_EQ(wrong_packets.load(), 0);
    EXPECT_EQ(manager->ipsec_record.packets_while_not_connected.load(), 0);
    EXPECT_EQ(manager->ipsec_record.made.load(), manager->ipsec_record.deleted.load());
    EXPECT_EQ(manager->ipsec_record.stops.load(), manager->ipsec_record.deleted.load());

    manager->kovMSService = nullptr;
    g_controlManager = nullptr;
    delete manager;
    delete service;
    EXPECT_EQ(channel->pool()->in_use(), 0u);
}

}  // namespace
