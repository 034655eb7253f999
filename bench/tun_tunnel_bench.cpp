// The client's data path through a real TUN device, against a plain
// TUN<->UDP forwarder with the same batched system calls, in the same
// network namespaces of the benchmark's own (support/tun_bench_network.h).
//
// Outbound: a sender in the client's namespace floods 1400-byte UDP packets
// into the TUN device (routed through it); the path under test reads them
// and sends them across a veth pair to the far namespace, where a sink
// counts the datagrams. Inbound: a sender in the far namespace floods the
// client's UDP socket (with ESP packets sealed by the gateway's side of the
// ESP engine for the client, with the plain packets for the reference); the
// path under test writes the packets to the TUN device, and a sink in the
// client's namespace counts what the kernel delivers.
//
// The client is the real one: the TUN channel, the host's packet loop (with
// the host's workers: one per CPU, at most four; and, for comparison,
// "one_worker": a single worker per direction) and the plug-in with the
// ESP-over-UDP tunnel. Each iteration runs the
// reference and then the client for the same time on the same device; the
// figure is the ratio of their packet rates ("ratio": client / reference).
// Needs root (namespaces, TUN device); otherwise it says so and registers
// nothing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "../tests/support/esp_test_support.h"
#include "../tests/support/esp_tunnel_support.h"
#include "tunnel/CClientConfig.h"
#include "service/win10/CControlManagerWin10.h"
#include "tunnel/win10/CKovNATTunnelVpnWin10.h"
#include "TirnelImpl.h"
#include "kovplatform/packet_loop.h"
#include "kovplatform/tun_vpn_channel.h"
#include "kovplatform/tunnel_transport.h"
#include "support/tun_bench_network.h"
#include "support/tun_bench_traffic.h"
#include "support/tun_udp_forwarder.h"

using namespace kovplatform;
using namespace kovbench;

namespace {

const kovtest::EspSuite kSuites[] = {{"aes128gcm16", "null"}, {"aes128", "sha1"}};
constexpr auto kSlice = std::chrono::milliseconds(40);  // each side's turn
constexpr auto kSettle = std::chrono::milliseconds(10);  // not counted after a switch
constexpr int kTurns = 5;                                 // turns of each side per iteration
constexpr size_t kInboundSenders = 2;                     // threads of each inbound flood

enum class Direction { Outbound, Inbound };

TunBenchNetwork& network() {
    static TunBenchNetwork net;
    static const std::string error = net.build();
    if (!error.empty()) {
        std::fprintf(stderr, "tun_tunnel_bench: network set-up failed: %s\n", error.c_str());
        abort();
    }
    return net;
}

int client_udp_socket() {
    const sockaddr_in gateway = address_of(kFarOuter, kGatewayPort);
    return prepare_udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), kClientOuter, 0, &gateway);
}

// The client: TUN channel started with the tunnel's address and route, the
// ESP tunnel keyed and current, the plug-in, and the host's packet loop
// (stopped until the client's turn).
class ClientPath {
public:
    ClientPath(const kovtest::EspSuite& suite, const kovtest::EspKeys& keys, size_t workers) {
        g_controlManager = new CControlManagerWin10();
        config_.m_strTunnelIPv4 = kClientInside;
        config_.m_strGwAddress = "10.99.0.254";
        config_.m_strRemoteHost = kFarOuter;
        kovtest::fill_ipsec(config_, suite, keys, kGatewayPort);
        auto* tunnel = new CKovNATTunnelVpnWin10(nullptr);
        if (tunnel->Init(kFarOuter, "bench", &config_) != 0 || tunnel->init_ipsec() != 0)
            abort();
        tunnel->m_connected = 1;  // what a finished connect sets
        g_controlManager->ReplaceTunnel(tunnel);

        VpnChannel::Options options;
        options.configuration = std::make_shared<VpnChannelConfiguration>();
        TunVpnChannel::TunOptions tun;
        tun.interface_name = "tirnelbench0";
        tun.use_resolvectl = false;
        tun.diagnostic_log = [](std::string_view) {};
        channel_ = std::make_shared<TunVpnChannel>(options, tun);
        auto transport = std::make_shared<SocketTransport>(TransportKind::Datagram, client_udp_socket());
        port_ = local_port(transport->native_handle());
        channel_->associate_transport(transport, nullptr);
        ChannelStartSettings settings;
        settings.ipv4_addresses = std::vector<std::string>{kClientInside};
        settings.routes.ipv4_inclusion_routes = {{"10.99.0.0", 24}};
        settings.mtu = kPacket;
        channel_->start(settings);
        PacketLoopOptions loop;
        loop.keep_alive_interval_ms = 0;
        loop.batch_size = kBatch;
        loop.workers = workers;
        loop_ = std::make_unique<PacketLoop>(channel_, plugin_, loop);
    }
    ~ClientPath() {
        loop_.reset();
        delete g_controlManager->ReplaceTunnel(nullptr);
        CControlManager::ReleaseInstance();
        channel_->stop();
    }
    PacketLoop& loop() { return *loop_; }
    TunVpnChannel& channel() { return *channel_; }
    uint16_t port() const { return port_; }

private:
    CClientConfig config_{nullptr, nullptr};
    std::shared_ptr<TirnelImpl> plugin_ = std::make_shared<TirnelImpl>();
    std::shared_ptr<TunVpnChannel> channel_;
    std::unique_ptr<PacketLoop> loop_;
    uint16_t port_ = 0;
};

// Everything of one run: the client and the reference on the same device,
// the sinks, and the senders of the direction.
class Run {
public:
    Run(Direction direction, const kovtest::EspSuite& suite, size_t workers)
        : net_(network()), keys_(suite), client_(suite, keys_, workers),
          reference_(client_.channel().interface_fd(), client_udp_socket()),
          gateway_sink_(prepare_udp(net_.far_socket(SOCK_DGRAM), kFarOuter, kGatewayPort)),
          inside_sink_(prepare_udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), "0.0.0.0", kInsidePort)) {
        if (kovtest::key_sa(&gateway_sa_, suite, keys_, true) != 0)
            abort();
        if (direction == Direction::Outbound)
            start_outbound_sender();
        else
            start_inbound_senders();
    }
    ~Run() {
        client_.loop().stop();
        reference_.stop();
    }

    const UdpSink& sink(Direction direction) const {
        return direction == Direction::Outbound ? gateway_sink_ : inside_sink_;
    }
    void use_reference() {
        client_.loop().stop();
        pause_senders(false);
        reference_.start();
    }
    void use_client() {
        reference_.stop();
        pause_senders(true);
        client_.loop().start();
    }

private:
    void start_outbound_sender() {
        const sockaddr_in inside = address_of(kFarInside, kInsidePort);
        int fd = prepare_udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), kClientInside, 0, &inside);
        outbound_ = std::make_unique<UdpFlood>(fd, [](std::span<std::vector<uint8_t>>, std::span<size_t> lengths) {
            for (size_t& length : lengths)
                length = kPacket - 28;  // IPv4 and UDP headers
        });
    }
    void start_inbound_senders() {
        const std::vector<uint8_t> inner = udp_packet(kPacket, kFarInside, kClientInside, kInsidePort);
        const sockaddr_in reference = address_of(kClientOuter, local_port(reference_.udp()));
        const sockaddr_in client = address_of(kClientOuter, client_.port());
        // From the gateway's port: the client's sockets take only what comes
        // from there. Sealing costs the ESP sender more than the plain
        // datagrams cost theirs, so each flood has kInboundSenders threads
        // (each ESP packet its own sequence number, taken atomically) on
        // one socket, and the senders keep up with either path.
        start_floods(plain_, prepare_udp(net_.far_socket(SOCK_DGRAM), kFarOuter, kGatewayPort, &reference),
                     [inner](std::span<std::vector<uint8_t>> buffers, std::span<size_t> lengths) {
                         for (size_t i = 0; i < buffers.size(); ++i) {
                             std::memcpy(buffers[i].data(), inner.data(), inner.size());
                             lengths[i] = inner.size();
                         }
                     });
        start_floods(esp_, prepare_udp(net_.far_socket(SOCK_DGRAM), kFarOuter, kGatewayPort, &client),
                     [this, inner](std::span<std::vector<uint8_t>> buffers, std::span<size_t> lengths) {
                         for (size_t i = 0; i < buffers.size(); ++i) {
                             uint32_t length = 0;
                             if (kov_ipsec_esp_encap(&gateway_sa_, buffers[i].data(), buffers[i].size(), &length,
                                                     inner.data(), static_cast<uint32_t>(inner.size()), 0) != 0)
                                 abort();
                             lengths[i] = length;
                         }
                     });
        for (auto& esp : esp_)
            esp->pause(true);
    }
    // kInboundSenders floods on the socket (each holding a copy of it).
    static void start_floods(std::unique_ptr<UdpFlood> (&floods)[kInboundSenders], int fd, const UdpFlood::Fill& fill) {
        for (size_t k = 0; k < kInboundSenders; ++k)
            floods[k] = std::make_unique<UdpFlood>(k + 1 == kInboundSenders ? fd : dup(fd), fill);
    }
    void pause_senders(bool reference_paused) {
        for (auto& plain : plain_)
            if (plain)
                plain->pause(reference_paused);
        for (auto& esp : esp_)
            if (esp)
                esp->pause(!reference_paused);
    }

    TunBenchNetwork& net_;
    kovtest::EspKeys keys_;
    kov_ipsec_sa gateway_sa_;
    ClientPath client_;
    TunUdpForwarder reference_;
    UdpSink gateway_sink_;
    UdpSink inside_sink_;
    std::unique_ptr<UdpFlood> outbound_;
    std::unique_ptr<UdpFlood> plain_[kInboundSenders], esp_[kInboundSenders];
};

// Packets per second reaching the sink during one turn.
double turn_rate(const UdpSink& sink) {
    std::this_thread::sleep_for(kSettle);
    const uint64_t before = sink.count();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kSlice);
    const uint64_t after = sink.count();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return static_cast<double>(after - before) / took.count();
}

void BM_TunTunnel(benchmark::State& state, Direction direction, const kovtest::EspSuite& suite, size_t workers) {
    state.SetLabel(std::string(direction == Direction::Outbound ? "out " : "in ") + suite.enc + "/" + suite.auth);
    Run run(direction, suite, workers);
    double reference = 0, client = 0;
    for (auto _ : state) {
        // Short turns, many of them: a machine whose load changes meanwhile
        // weighs on both sides alike.
        for (int turn = 0; turn < kTurns; ++turn) {
            run.use_reference();
            reference += turn_rate(run.sink(direction));
            run.use_client();
            client += turn_rate(run.sink(direction));
        }
    }
    if (reference <= 0 || client <= 0) {
        const std::string error = "no packet reached the sink (reference " + std::to_string(reference) +
                                  " packets/s, client " + std::to_string(client) + ")";
        state.SkipWithError(error.c_str());
        return;
    }
    const double turns = static_cast<double>(state.iterations() * kTurns);
    state.counters["ratio"] = client / reference;
    state.counters["client_pps"] = client / turns;
    state.counters["reference_pps"] = reference / turns;
}

double min_of(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}
double max_of(const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end());
}

// Registered only where it can run: root with a TUN device.
const bool registered = [] {
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) {
        std::printf("tun_tunnel_bench: skipped, needs root and /dev/net/tun (namespaces, TUN device)\n");
        std::fflush(stdout);
        return false;
    }
    // The client as the host runs it (a worker per CPU, at most four), and
    // with a single worker per direction for comparison.
    for (size_t workers : {size_t{0}, size_t{1}})
        for (Direction direction : {Direction::Outbound, Direction::Inbound})
            for (const kovtest::EspSuite& suite : kSuites) {
                std::string name = std::string("BM_TunTunnel/") + (direction == Direction::Outbound ? "out/" : "in/") +
                                   suite.enc + "/" + suite.auth + (workers == 1 ? "/one_worker" : "");
                benchmark::RegisterBenchmark(name.c_str(), BM_TunTunnel, direction, suite, workers)
                    ->UseRealTime()
                    ->ComputeStatistics("min", min_of)
                    ->ComputeStatistics("max", max_of);
            }
    return true;
}();

}  // namespace
