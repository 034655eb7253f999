// The tunnel replaced, and torn down and made again, over and over while
// packet threads call Encapsulate, Decapsulate and GetKeepAlivePayload: a
// replacement or a teardown returns only once no packet call is inside the
// old tunnel, no call ever reaches a tunnel that is gone, nothing leaves in
// clear while there is no tunnel, and every packet comes back whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>
#include <vector>

#include "tunnel/CControlManager.h"
#include "service/win10/CControlManagerWin10.h"
#include "tunnel/CKovMSVpn.h"
#include "TirnelImpl.h"
#include "tunnel/win10/VpnPacketHandlerWin10.h"
#include "kovplatform/memory_vpn_channel.h"
#include "packet_round_trip.h"

using namespace kovplatform;

namespace {

std::atomic<int> g_calls_into_dead_tunnel{0};
std::atomic<int> g_tunnels_freed_while_used{0};
std::atomic<uint64_t> g_calls{0};
std::atomic<uint64_t> g_rounds{0};

// A pass-through tunnel (a 16-byte header) that counts the packet calls
// inside it and marks itself dead when it goes.
class CountingTunnel final : public CKovMSVpn, public VpnPacketHandlerWin10 {
public:
    static constexpr uint32_t kHeader = 16;
    static constexpr uint8_t kMark = 0x5A;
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
        std::memset(buffer, kMark, kHeader);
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

bool IsTunnelFrame(std::span<const uint8_t> frame) {
    return frame.size() > CountingTunnel::kHeader &&
           std::all_of(frame.begin(), frame.begin() + CountingTunnel::kHeader,
                       [](uint8_t byte) { return byte == CountingTunnel::kMark; });
}

// Waits until the counter moved on by count since seen (the deadline is only
// a safety net against a hang).
void WaitForProgress(const std::atomic<uint64_t>& counter, uint64_t seen, uint64_t count,
                     std::chrono::steady_clock::time_point deadline) {
    while (counter.load() < seen + count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
}

TEST(TunnelReplacement, NoPacketCallSeesATunnelGoWhileItIsInside) {
    g_controlManager = new CControlManagerWin10();
    ASSERT_EQ(g_controlManager->ReplaceTunnel(new CountingTunnel()), nullptr);
    TirnelImpl plugin;
    VpnChannel::Options options;
    options.configuration = std::make_shared<VpnChannelConfiguration>();
    auto channel = std::make_shared<MemoryVpnChannel>(options);

    constexpr int kThreads = 4;
    constexpr int kSteps = 300;
    std::atomic<bool> stop{false};
    std::atomic<int> wrong_packets{0};
    std::atomic<int> clear_frames{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<uint8_t> bytes(200, static_cast<uint8_t>(t));
            bytes[0] = 0x45;
            kovtest::PacketRoundTrip trip(IsTunnelFrame);
            for (uint32_t round = 0; !stop.load(); ++round) {
                std::memcpy(bytes.data() + 4, &round, sizeof round);
                const kovtest::PacketRound result = trip.Run(plugin, *channel, bytes);
                wrong_packets += result.wrong_packets;
                clear_frames += result.clear_frames;
                ++g_rounds;
            }
        });
    }
    // Every tunnel meets traffic before it goes; every other one is torn
    // down as a disconnect does (out of reach, stopped, deleted) and the
    // threads run on without a tunnel before the next one comes, the others
    // are replaced by the next one in one step.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (int i = 0; i < kSteps; ++i) {
        WaitForProgress(g_calls, g_calls.load(), kThreads, deadline);
        if (i % 2 == 0) {
            g_controlManager->DisconnectVPN();
            WaitForProgress(g_rounds, g_rounds.load(), 2 * kThreads, deadline);
            CKovMSVpn* left = g_controlManager->ReplaceTunnel(new CountingTunnel());
            EXPECT_EQ(left, nullptr);
            delete left;
        } else {
            delete g_controlManager->ReplaceTunnel(new CountingTunnel());
        }
    }
    stop.store(true);
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(g_calls_into_dead_tunnel.load(), 0);
    EXPECT_EQ(g_tunnels_freed_while_used.load(), 0);
    EXPECT_EQ(wrong_packets.load(), 0);
    EXPECT_EQ(clear_frames.load(), 0);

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
