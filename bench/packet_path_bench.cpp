// 1400-byte packets through the plug-in's Encapsulate and Decapsulate with a
// pass-through tunnel, on 1, 2 and 4 threads, against a plain copy of the
// same bytes (the reference). Items per second are packets per second.
//
// As in the host, every thread takes its buffers from the one channel (and
// its one buffer pool), and each packet takes a send and a receive buffer:
// the two copies of the reference are the two copies the path makes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../tests/support/scripted_tunnel.h"
#include "TirnelImpl.h"
#include "kovplatform/memory_vpn_channel.h"

using namespace kovplatform;

namespace {

constexpr size_t kPacket = 1400;
constexpr size_t kBatch = 32;

std::shared_ptr<MemoryVpnChannel> make_channel() {
    VpnChannel::Options options;
    options.configuration = std::make_shared<VpnChannelConfiguration>();
    return std::make_shared<MemoryVpnChannel>(options);
}

struct Fixture {
    kovtest::ScriptedTunnelScope tunnel;
    TirnelImpl plugin;
    std::shared_ptr<MemoryVpnChannel> channel = make_channel();
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_EncapsulateDecapsulate(benchmark::State& state) {
    Fixture& f = fixture();
    MemoryVpnChannel* channel = f.channel.get();
    std::vector<uint8_t> bytes(kPacket, 0xAB);
    bytes[0] = 0x45;
    PacketBufferList packets, encapsulated, decapsulated, control;
    for (size_t i = 0; i < kBatch; ++i) {
        PacketBufferPtr packet = channel->get_receive_packet_buffer();
        packet->assign(bytes);
        packets.append(std::move(packet));
    }
    for (auto _ : state) {
        f.plugin.Encapsulate(*channel, packets, encapsulated);
        for (size_t i = 0; i < encapsulated.size(); ++i)
            f.plugin.Decapsulate(*channel, *encapsulated.at(i), decapsulated, control);
        benchmark::DoNotOptimize(decapsulated.size());
        encapsulated.clear();
        decapsulated.clear();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

// The reference: the two copies a pass-through path makes, nothing else, on
// the same memory: a batch of packets, each copied into a frame buffer of its
// own behind the header space and out again into a buffer of its own, the
// buffers of the pool's size.
void BM_MemcpyReference(benchmark::State& state) {
    constexpr size_t kBuffer = kPacketBufferCapacity;
    std::vector<uint8_t> packets(kBatch * kBuffer, 0xAB), frames(kBatch * kBuffer), out(kBatch * kBuffer);
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; ++i) {
            std::memcpy(frames.data() + i * kBuffer + 16, packets.data() + i * kBuffer, kPacket);
            std::memcpy(out.data() + i * kBuffer, frames.data() + i * kBuffer + 16, kPacket);
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

}  // namespace

BENCHMARK(BM_EncapsulateDecapsulate)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_MemcpyReference)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
