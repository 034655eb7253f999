// The client's whole data path with the ESP tunnel: 1400-byte packets read
// from the (in-memory) virtual interface, through the plug-in's Encapsulate
// into ESP, sent as UDP datagrams over loopback in one batched call; bounced
// back by a socket playing the gateway on a thread of its own; read in one
// batched call once the socket is readable, through Decapsulate and written
// to the interface. Against the reference: the ESP engine alone sealing and
// opening the same packets.
//
// Only the client's side is counted: the CPU time of the client's thread
// (CLOCK_THREAD_CPUTIME_ID), which sleeps while the gateway thread works;
// the gateway's system calls and copies are its own thread's. (On loopback
// the kernel delivers a datagram to the receiving socket within the
// sender's call, so each side pays the delivery of what it sends, as a
// sender to a real network pays its transmit path.) Both sides run in turns
// in each iteration, one batch each, timed on the same clock. Counters:
// "path_kpps" and "engine_kpps", thousands of packets per CPU second;
// "ratio", path / engine.
//
// The tunnel is keyed with the same key and SPI in both directions, so the
// bounced datagrams are valid inbound ESP (in order, so the replay window
// takes every one).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "support/bench_statistics.h"
#include "../tests/support/esp_test_support.h"
#include "../tests/support/esp_tunnel_support.h"
#include "tunnel/CClientConfig.h"
#include "service/win10/CControlManagerWin10.h"
#include "tunnel/win10/CKovNATTunnelVpnWin10.h"
#include "TirnelImpl.h"
#include "kovplatform/memory_vpn_channel.h"
#include "kovplatform/tunnel_transport.h"

using namespace kovplatform;

namespace {

constexpr size_t kPacket = 1400;
constexpr size_t kBatch = 32;
const kovtest::EspSuite kSuites[] = {{"aes128", "sha1"}, {"aes128gcm16", "null"}};

std::vector<uint8_t> packet_bytes() {
    return kovtest::inner_packet(kPacket, false, 5);
}

// Two UDP sockets on loopback connected to each other.
void loopback_pair(int& client, int& gateway) {
    auto bound = [] {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int size = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return fd;
    };
    client = bound();
    gateway = bound();
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(gateway, reinterpret_cast<sockaddr*>(&a), &length);
    connect(client, reinterpret_cast<sockaddr*>(&a), length);
    length = sizeof a;
    getsockname(client, reinterpret_cast<sockaddr*>(&a), &length);
    connect(gateway, reinterpret_cast<sockaddr*>(&a), length);
}

struct Fixture {
    explicit Fixture(const kovtest::EspSuite& suite) : keys(suite) {
        // One key and SPI both ways (see above).
        keys.s2c_spi = keys.c2s_spi;
        keys.s2c_ekey = keys.c2s_ekey;
        keys.s2c_akey = keys.c2s_akey;
        g_controlManager = new CControlManagerWin10();
        config.m_strTunnelIPv4 = "10.99.0.2";
        config.m_strGwAddress = "10.99.0.254";
        config.m_strRemoteHost = "127.0.0.1";
        kovtest::fill_ipsec(config, suite, keys);
        auto* tunnel = new CKovNATTunnelVpnWin10(nullptr);
        if (tunnel->Init("127.0.0.1", "bench", &config) != 0 || tunnel->init_ipsec() != 0)
            abort();
        // What a finished connect sets: the packet path passes packets only
        // to a connected tunnel.
        tunnel->m_connected = 1;
        g_controlManager->ReplaceTunnel(tunnel);
        VpnChannel::Options options;
        options.configuration = std::make_shared<VpnChannelConfiguration>();
        channel = std::make_shared<MemoryVpnChannel>(options);
        int client = -1, gateway = -1;
        loopback_pair(client, gateway);
        transport = std::make_shared<SocketTransport>(TransportKind::Datagram, client);
        gateway_side = std::make_shared<SocketTransport>(TransportKind::Datagram, gateway);
    }
    ~Fixture() {
        delete g_controlManager->ReplaceTunnel(nullptr);
        CControlManager::ReleaseInstance();
    }
    kovtest::EspKeys keys;
    CClientConfig config{nullptr, nullptr};
    TirnelImpl plugin;
    std::shared_ptr<MemoryVpnChannel> channel;
    std::shared_ptr<SocketTransport> transport, gateway_side;
};

// Receives a whole batch of datagrams into the buffers, sleeping in poll
// until the socket is readable (as the host's packet loop does); false once
// stop is set.
bool receive_all(TunnelTransport& transport, std::vector<std::span<uint8_t>>& spans, std::vector<size_t>& lengths,
                 const std::atomic<bool>* stop = nullptr) {
    size_t got = 0;
    while (got < kBatch) {
        if (stop && stop->load())
            return false;
        pollfd p{transport.native_handle(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        got += transport.receive_batch(std::span(spans).subspan(got), std::span(lengths).subspan(got));
    }
    return true;
}

// Receive buffers of the pool's size.
struct Datagrams {
    Datagrams() {
        for (auto& s : storage)
            spans.emplace_back(s);
    }
    std::vector<std::vector<uint8_t>> storage = std::vector<std::vector<uint8_t>>(kBatch, std::vector<uint8_t>(kPacketBufferCapacity));
    std::vector<std::span<uint8_t>> spans;
    std::vector<size_t> lengths = std::vector<size_t>(kBatch);
};

// The gateway: bounces every batch back, on a thread of its own, until it
// is destroyed.
class BouncingGateway {
public:
    explicit BouncingGateway(TunnelTransport& socket)
        : thread_([this, &socket] {
              Datagrams in;
              std::vector<std::span<const uint8_t>> batch;
              while (receive_all(socket, in.spans, in.lengths, &stop_)) {
                  batch.clear();
                  for (size_t i = 0; i < kBatch; ++i)
                      batch.emplace_back(in.spans[i].data(), in.lengths[i]);
                  socket.send_batch(batch, nullptr);
              }
          }) {}
    ~BouncingGateway() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The client's round of one batch: interface, Encapsulate, one batched
// send; the bounced batch: one batched receive, Decapsulate, interface.
class ClientPath {
public:
    explicit ClientPath(Fixture& f) : f_(f), bytes_(packet_bytes()) {
        for (auto& r : received_)
            r = f.channel->get_receive_packet_buffer();
    }
    void round() {
        for (size_t i = 0; i < kBatch; ++i)
            f_.channel->inject_interface_packet(bytes_);
        for (size_t i = 0; i < kBatch; ++i) {
            PacketBufferPtr packet = f_.channel->pool()->acquire();
            if (!f_.channel->read_interface_packet(*packet))
                abort();
            packets_.append(std::move(packet));
        }
        f_.plugin.Encapsulate(*f_.channel, packets_, encapsulated_);
        packets_.clear();
        batch_.clear();
        for (size_t i = 0; i < encapsulated_.size(); ++i)
            batch_.emplace_back(encapsulated_.at(i)->bytes());
        if (f_.transport->send_batch(batch_, nullptr) != kBatch)
            abort();
        encapsulated_.clear();
        receive_all(*f_.transport, in_.spans, in_.lengths);
        for (size_t i = 0; i < kBatch; ++i) {
            received_[i]->assign(std::span<const uint8_t>(in_.spans[i].data(), in_.lengths[i]));
            f_.plugin.Decapsulate(*f_.channel, *received_[i], decapsulated_, control_);
        }
        while (PacketBufferPtr p = decapsulated_.remove_at_begin())
            f_.channel->write_interface_packet(*p);
        if (f_.channel->take_interface_packets().size() != kBatch)
            abort();
    }

private:
    Fixture& f_;
    const std::vector<uint8_t> bytes_;
    PacketBufferList packets_, encapsulated_, decapsulated_, control_;
    std::vector<std::span<const uint8_t>> batch_;
    Datagrams in_;
    std::vector<PacketBufferPtr> received_ = std::vector<PacketBufferPtr>(kBatch);
};

// The reference: the ESP engine alone doing the client's share of the
// round, sealing and opening the same packets, keyed as the tunnel is.
class EngineAlone {
public:
    explicit EngineAlone(const kovtest::EspSuite& suite) : bytes_(packet_bytes()) {
        kovtest::EspKeys keys(suite);
        keys.s2c_spi = keys.c2s_spi;
        keys.s2c_ekey = keys.c2s_ekey;
        keys.s2c_akey = keys.c2s_akey;
        if (kovtest::key_sa(&sa_, suite, keys) != 0)
            abort();
        header_ = kov_esp_encap_header_length(&sa_.out);
    }
    void batch() {
        for (size_t i = 0; i < kBatch; ++i) {
            uint32_t length = 0;
            std::memcpy(buffer_.data() + header_, bytes_.data(), bytes_.size());
            kov_ipsec_esp_encap(&sa_, buffer_.data(), buffer_.size(), &length, buffer_.data() + header_,
                                static_cast<uint32_t>(bytes_.size()), 0);
            unsigned char* inner = nullptr;
            uint16_t inner_length = 0;
            int ipv6 = 0;
            if (kov_ipsec_esp_decap(&sa_, buffer_.data(), length, &inner, &inner_length, &ipv6) != 0)
                abort();
            benchmark::DoNotOptimize(inner);
        }
    }

private:
    const std::vector<uint8_t> bytes_;
    kov_ipsec_sa sa_;
    size_t header_ = 0;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kPacketBufferCapacity);
};

void BM_ClientDataPathVsEngine(benchmark::State& state) {
    const kovtest::EspSuite& suite = kSuites[state.range(0)];
    state.SetLabel(std::string(suite.enc) + "/" + suite.auth);
    Fixture f(suite);
    BouncingGateway gateway(*f.gateway_side);
    ClientPath path(f);
    EngineAlone engine(suite);
    double path_seconds = 0, engine_seconds = 0;
    for (auto _ : state) {
        const double t0 = thread_cpu_seconds();
        path.round();
        const double t1 = thread_cpu_seconds();
        engine.batch();
        const double t2 = thread_cpu_seconds();
        path_seconds += t1 - t0;
        engine_seconds += t2 - t1;
        state.SetIterationTime(t2 - t0);
    }
    const double packets = static_cast<double>(state.iterations()) * kBatch;
    state.counters["path_kpps"] = packets / path_seconds / 1e3;
    state.counters["engine_kpps"] = packets / engine_seconds / 1e3;
    state.counters["ratio"] = engine_seconds / path_seconds;
}

}  // namespace

BENCHMARK(BM_ClientDataPathVsEngine)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->ComputeStatistics("min", kovbench::min_of)
    ->ComputeStatistics("max", kovbench::max_of);
