// The tunnel replaced again and again while packet threads call Encapsulate,
// Decapsulate and GetKeepAlivePayload: a replacement returns only once no
// packet call is inside the old tunnel, no call ever reaches a tunnel that
// is gone, and every packet comes back whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "CControlManager.h"
#include "CControlManagerWin10.h"
#include "CKovMSVpn.h"
#include "TirnelImpl.h"
#include "VpnPacketHandlerWin10.h"
#include "kovplatform/memory_vpn_channel.h"
#include "packet_round_trip.h"

using namespace kovplatform;

namespace {

std::atomic<int> g_calls_into_dead_tunnel{0};
std::atomic<int> g_tunnels_freed_while_used{0};
std::atomic<uint64_t> g_calls{0};

// A pass-through tunnel (a 16-byte header) that counts the packet calls
// inside it and marks itself dead when it goes.
class CountingTunnel final : public CKovMSVpn, public VpnPacketHandlerWin10 {
public:
    static constexpr uint32_t kHeader = 16;
    CountingTunnel() : CKovMSVpn(nullptr) { m_connected = 1; }
    ~CountingTunnel() override {
        if (inside_.load() != 0)
            ++g_tunnels_freed_while_used;
        alive_.store(0);
    }

    uint32_t GetHeaderLength() const override { return kHeader; }
    int EncapSendData(uint8_t* packet, uint32_t length, uint8_t** frame, uint32_t* frame_length, uint8_t* buffer,
                      uint32_t capacity, bool) override {
        Inside inside(*this);
        if (packet != buffer + kHeader || length + kHeader > capacity)
            return -1;
        std::memset(buffer, 0x5A, kHeader);
        *frame = buffer;
        *frame_length = length + kHeader;
        return 0;
    }
    void Decapsulate(VpnChannel& channel, PacketBuffer& received, PacketBufferList& decapsulated,
                     PacketBufferList&) override {
        Inside inside(*this);
        if (received.length() <= kHeader)
            return;
        PacketBufferPtr packet = channel.get_receive_packet_buffer();
        packet->assign(received.bytes().subspan(kHeader));
        decapsulated.append(std::move(packet));
    }
    void GetKeepAlivePayload(VpnChannel& channel, PacketBufferPtr& keep_alive) override {
        Inside inside(*this);
        keep_alive = channel.get_send_packet_buffer();
        keep_alive->set_length(kHeader);
    }

private:
    static constexpr uint32_t kAlive = 0xA11FE;
    struct Inside {
        explicit Inside(CountingTunnel& tunnel) : tunnel(tunnel) {
            if (tunnel.alive_.load() != kAlive)
                ++g_calls_into_dead_tunnel;
            ++tunnel.inside_;
            ++g_calls;
        }
        ~Inside() { --tunnel.inside_; }
        CountingTunnel& tunnel;
    };
    std::atomic<uint32_t> alive_{kAlive};
    std::atomic<int> inside_{0};
};

TEST(TunnelReplacement, NoPacketCallSeesATunnelGoWhileItIsInside) {
    g_controlManager = new CControlManagerWin10();
    ASSERT_EQ(g_controlManager->ReplaceTunnel(new CountingTunnel()), nullptr);
    TirnelImpl plugin;
    VpnChannel::Options options;
    options.configuration = std::make_shared<VpnChannelConfiguration>();
    auto channel = std::make_shared<MemoryVpnChannel>(options);

    constexpr int kThreads = 4;
    constexpr int kReplacements = 300;
    std::atomic<bool> stop{false};
    std::atomic<int> wrong_packets{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<uint8_t> bytes(200, static_cast<uint8_t>(t));
            bytes[0] = 0x45;
            kovtest::PacketRoundTrip trip;
            for (uint32_t round = 0; !stop.load(); ++round) {
                std::memcpy(bytes.data() + 4, &round, sizeof round);
                wrong_packets += trip.Run(plugin, *channel, bytes).wrong_packets;
            }
        });
    }
    // Each replacement waits until the packet threads have made calls since
    // the one before, so every tunnel meets traffic (the deadline is only a
    // safety net against a hang).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (int i = 0; i < kReplacements; ++i) {
        const uint64_t seen = g_calls.load();
        while (g_calls.load() < seen + kThreads && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        CKovMSVpn* old = g_controlManager->ReplaceTunnel(new CountingTunnel());
        delete old;
    }
    stop.store(true);
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(g_calls_into_dead_tunnel.load(), 0);
    EXPECT_EQ(g_tunnels_freed_while_used.load(), 0);
    EXPECT_EQ(wrong_packets.load(), 0);

    // No tunnel, no traffic: the packets are dropped.
    delete g_controlManager->ReplaceTunnel(nullptr);
    PacketBufferList packets, encapsulated;
    PacketBufferPtr packet = channel->get_receive_packet_buffer();
    packet->assign(std::vector<uint8_t>(64, 0x45));
    packets.append(std::move(packet));
    plugin.Encapsulate(*channel, packets, encapsulated);
    EXPECT_TRUE(encapsulated.empty());
    EXPECT_TRUE(packets.empty());
    CControlManager::ReleaseInstance();
    EXPECT_EQ(channel->pool()->in_use(), 0u);
}

}  // namespace
