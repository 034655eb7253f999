// 1400-byte packets through the plug-in's Encapsulate and Decapsulate with a
// pass-through tunnel, on 1, 2 and 4 threads, against a plain copy of the
// same bytes (the reference), both in one benchmark and interleaved.
//
// As in the host, every thread takes its buffers from the one channel (and
// its one buffer pool), and each packet takes a send and a receive buffer:
// the two copies of the reference are the two copies the path makes.
//
// Each iteration has two phases, each a block of batches on every thread at
// once: first all threads run the path, then all run the reference (a
// barrier between phases), so that each side meets the same neighbours (its
// own kind on the other threads) and the same machine load. Only each
// thread's own work in a phase is timed, on the thread's CPU clock: under
// load a wall clock would also count the time the thread waits for a CPU,
// which weighs alike on both sides and pulls the ratio toward 1. The barrier
// is not timed.
// Counters: "path_Mpps" and "memcpy_Mpps", millions of packets per CPU
// second over all threads; "ratio", path / reference (goal at least 0.6).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <barrier>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "support/bench_statistics.h"
#include "../tests/support/scripted_tunnel.h"
#include "TirnelImpl.h"
#include "kovplatform/memory_vpn_channel.h"

using namespace kovplatform;

namespace {

constexpr size_t kPacket = 1400;
constexpr size_t kBatch = 32;
constexpr int kBatchesPerPhase = 16;

// Seconds of CPU the calling thread has used.
double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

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

// The phase barrier of a thread count (kept for the program's life: a
// barrier is reused phase after phase, across repetitions).
std::barrier<>& phase_barrier(int threads) {
    static std::barrier<> one(1), two(2), four(4);
    return threads == 1 ? one : threads == 2 ? two : four;
}

// One thread's side of the path: a batch of packets from the channel's pool.
class PathSide {
public:
    explicit PathSide(Fixture& f) : f_(f) {
        std::vector<uint8_t> bytes(kPacket, 0xAB);
        bytes[0] = 0x45;
        for (size_t i = 0; i < kBatch; ++i) {
            PacketBufferPtr packet = f.channel->get_receive_packet_buffer();
            packet->assign(bytes);
            packets_.append(std::move(packet));
        }
    }
    void run_batch() {
        MemoryVpnChannel& channel = *f_.channel;
        f_.plugin.Encapsulate(channel, packets_, encapsulated_);
        for (size_t i = 0; i < encapsulated_.size(); ++i)
            f_.plugin.Decapsulate(channel, *encapsulated_.at(i), decapsulated_, control_);
        benchmark::DoNotOptimize(decapsulated_.size());
        encapsulated_.clear();
        decapsulated_.clear();
    }

private:
    Fixture& f_;
    PacketBufferList packets_, encapsulated_, decapsulated_, control_;
};

// The reference: the two copies a pass-through path makes, nothing else, on
// the same memory: a batch of packets, each copied into a frame buffer of its
// own behind the header space and out again into a buffer of its own, the
// buffers of the pool's size.
class MemcpySide {
public:
    void run_batch() {
        for (size_t i = 0; i < kBatch; ++i) {
            std::memcpy(frames_.data() + i * kBuffer + 16, packets_.data() + i * kBuffer, kPacket);
            std::memcpy(out_.data() + i * kBuffer, frames_.data() + i * kBuffer + 16, kPacket);
            benchmark::DoNotOptimize(out_.data());
            benchmark::ClobberMemory();
        }
    }

private:
    static constexpr size_t kBuffer = kPacketBufferCapacity;
    std::vector<uint8_t> packets_ = std::vector<uint8_t>(kBatch * kBuffer, 0xAB);
    std::vector<uint8_t> frames_ = std::vector<uint8_t>(kBatch * kBuffer);
    std::vector<uint8_t> out_ = std::vector<uint8_t>(kBatch * kBuffer);
};

// Runs a phase of batches on this thread once every thread is ready; the
// CPU seconds this thread's batches took.
template <typename Side>
double timed_phase(std::barrier<>& barrier, Side& side) {
    barrier.arrive_and_wait();
    const double start = thread_cpu_seconds();
    for (int i = 0; i < kBatchesPerPhase; ++i)
        side.run_batch();
    return thread_cpu_seconds() - start;
}

void BM_PacketPathVsMemcpy(benchmark::State& state) {
    Fixture& f = fixture();
    std::barrier<>& barrier = phase_barrier(state.threads());
    PathSide path(f);
    MemcpySide reference;
    double path_seconds = 0, reference_seconds = 0;
    for (auto _ : state) {
        const double p = timed_phase(barrier, path);
        const double r = timed_phase(barrier, reference);
        path_seconds += p;
        reference_seconds += r;
        state.SetIterationTime(p + r);
    }
    const double packets = static_cast<double>(state.iterations()) * kBatchesPerPhase * kBatch;
    state.counters["path_Mpps"] = packets / path_seconds / 1e6;
    state.counters["memcpy_Mpps"] = packets / reference_seconds / 1e6;
    state.counters["ratio"] = benchmark::Counter(reference_seconds / path_seconds, benchmark::Counter::kAvgThreads);
}

}  // namespace

BENCHMARK(BM_PacketPathVsMemcpy)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->UseManualTime()
    ->ComputeStatistics("min", kovbench::min_of)
    ->ComputeStatistics("max", kovbench::max_of);
