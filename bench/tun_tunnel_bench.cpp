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
// Three sides take turns on the same device, each for the same time: the
// forwarder (one thread per direction), the client with one worker per
// direction and the client with four. The client is the real one: the TUN
// channel, the host's packet loop and the plug-in with the ESP-over-UDP
// tunnel. A side's cost is the CPU time of its own threads (each thread's
// CPU clock; the senders' and sinks' threads are no side's), so a machine
// busy with other work slows each side's threads without making them look
// dearer. Counters:
//   ratio     packets per CPU second, client with one worker / forwarder
//   scaling   packets per second, client with four workers / with one
//   SIDE_kpps, SIDE_kpcpus  thousands of packets per second, per CPU second
//   SIDE_reorder  the largest depth of a packet that reached the sink after
//             one sent later (0: all in order), SIDE_late_pct the share of
//             such packets; each packet is numbered as it is sent (a counter
//             and its stream's tag in the UDP payload), and the sink of the
//             client's outbound ESP datagrams reads their ESP sequence
//             numbers instead
//   SIDE_inner_reorder, SIDE_inner_late_pct  the same for the packets inside
//             the client's outbound ESP datagrams (the sink opens them)
// with SIDE fwd (the forwarder), w1 and w4 (the client's workers). Needs
// root (namespaces, TUN device); otherwise it says so and registers nothing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/esp_test_support.h"
#include "../tests/support/esp_tunnel_support.h"
#include "tunnel/CClientConfig.h"
#include "service/win10/CControlManagerWin10.h"
#include "tunnel/win10/CKovNATTunnelVpnWin10.h"
#include "TirnelImpl.h"
#include "kovplatform/packet_loop.h"
#include "kovplatform/tun_vpn_channel.h"
#include "kovplatform/tunnel_transport.h"
#include "support/bench_statistics.h"
#include "support/raw_esp_crypto.h"
#include "support/thread_cpu.h"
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
enum class Side { Forwarder, OneWorker, Workers };
constexpr Side kSides[] = {Side::Forwarder, Side::OneWorker, Side::Workers};
constexpr const char* kSideNames[] = {"fwd", "w1", "w4"};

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

// The tags of the flooded streams (support/tun_bench_traffic.h: Stream).
constexpr uint64_t kOutboundTag = 0x6f7574626f756e64;  // into the device
constexpr uint64_t kPlainTag = 0x706c61696e696e00;     // plain datagrams from the far side
constexpr uint64_t kEspTag = 0x6573702d696e0000;       // ESP datagrams from the far side

// The client: TUN channel started with the tunnel's address and route, the
// ESP tunnel keyed and current, the plug-in, and two of the host's packet
// loops on them, one with a single worker per direction and one with
// kMaxDefaultPacketWorkers (each stopped until its turn).
class ClientPath {
public:
    ClientPath(const kovtest::EspSuite& suite, const kovtest::EspKeys& keys) {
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
        // The device's offloads as the host has them; the reference
        // forwarder reads and writes its descriptor itself, packet by
        // packet, past the offloads' header.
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
        loop.workers = 1;
        one_worker_ = std::make_unique<PacketLoop>(channel_, plugin_, loop);
        loop.workers = kMaxDefaultPacketWorkers;
        workers_ = std::make_unique<PacketLoop>(channel_, plugin_, loop);
    }
    ~ClientPath() {
        one_worker_.reset();
        workers_.reset();
        delete g_controlManager->ReplaceTunnel(nullptr);
        CControlManager::ReleaseInstance();
        channel_->stop();
    }
    PacketLoop& one_worker() { return *one_worker_; }
    PacketLoop& workers() { return *workers_; }
    TunVpnChannel& channel() { return *channel_; }
    uint16_t port() const { return port_; }

private:
    CClientConfig config_{nullptr, nullptr};
    std::shared_ptr<TirnelImpl> plugin_ = std::make_shared<TirnelImpl>();
    std::shared_ptr<TunVpnChannel> channel_;
    std::unique_ptr<PacketLoop> one_worker_, workers_;
    uint16_t port_ = 0;
};

// Everything of one run: the client and the reference on the same device,
// the sinks, and the senders of the direction; one side at a time forwards,
// its threads' CPU time read on their own clocks.
class Run {
public:
    Run(Direction direction, const kovtest::EspSuite& suite)
        : direction_(direction), net_(network()), suite_(suite), keys_(suite), client_(suite, keys_),
          reference_(client_.channel().device_fd(), client_udp_socket(), true),
          gateway_sink_(prepare_udp(net_.far_socket(SOCK_DGRAM), kFarOuter, kGatewayPort), gateway_opener()),
          inside_sink_(prepare_udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), "0.0.0.0", kInsidePort)) {
        if (direction == Direction::Outbound)
            start_outbound_sender();
        else
            start_inbound_senders();
    }
    ~Run() { stop_side(); }

    // Stops the side forwarding now and starts side (with its senders).
    void use(Side side) {
        stop_side();
        side_ = side;
        if (plain_)
            plain_->pause(side != Side::Forwarder);
        if (esp_)
            esp_->pause(side == Side::Forwarder);
        threads_.start([&] {
            if (side == Side::Forwarder)
                reference_.start();
            else
                (side == Side::OneWorker ? client_.one_worker() : client_.workers()).start();
        });
    }
    uint64_t count() const { return sink().count(); }
    double cpu_seconds() const { return threads_.cpu_seconds(); }
    // The order of what reached the sink since the last call.
    SinkWindow take_window() {
        Stream stream;
        if (direction_ == Direction::Inbound)
            stream = {Numbering::Payload, side_ == Side::Forwarder ? kPlainTag : kEspTag, 0};
        else if (side_ == Side::Forwarder)
            stream = {Numbering::InnerPayload, kOutboundTag, 0};
        else
            stream = {Numbering::EspSequence, keys_.c2s_spi, kOutboundTag};
        return sink().take_window(stream);
    }

private:
    // The gateway's side of the client's outbound ESP: opens what the client
    // sealed, with no replay window (a late packet is opened, and counted).
    EspOpener gateway_opener() {
        auto sa = std::make_shared<kov_ipsec_sa>();
        if (kovtest::key_sa(sa.get(), suite_, keys_, true, 0) != 0)
            abort();
        return [sa](uint8_t* datagram, size_t length, size_t& inner_length) -> const uint8_t* {
            unsigned char* inner = nullptr;
            uint16_t inner_size = 0;
            int is_ipv6 = 0;
            if (kov_ipsec_esp_decap(sa.get(), datagram, static_cast<uint32_t>(length), &inner, &inner_size,
                                    &is_ipv6) != 0)
                return nullptr;
            inner_length = inner_size;
            return inner;
        };
    }

    UdpSink& sink() { return direction_ == Direction::Outbound ? gateway_sink_ : inside_sink_; }
    const UdpSink& sink() const { return direction_ == Direction::Outbound ? gateway_sink_ : inside_sink_; }
    void stop_side() {
        client_.one_worker().stop();
        client_.workers().stop();
        reference_.stop();
    }

    void start_outbound_sender() {
        const sockaddr_in inside = address_of(kFarInside, kInsidePort);
        int fd = prepare_udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), kClientInside, 0, &inside);
        outbound_ = std::make_unique<UdpFlood>(fd, 1, [] {
            return [](uint64_t first, std::span<std::vector<uint8_t>> buffers, std::span<size_t> lengths) {
                for (size_t i = 0; i < buffers.size(); ++i) {
                    put_number(buffers[i].data(), first + i, kOutboundTag);
                    lengths[i] = kPacket - 28;  // IPv4 and UDP headers
                }
            };
        });
    }
    void start_inbound_senders() {
        const std::vector<uint8_t> inner = udp_packet(kPacket, kFarInside, kClientInside, kInsidePort);
        const sockaddr_in reference = address_of(kClientOuter, local_port(reference_.udp()));
        const sockaddr_in client = address_of(kClientOuter, client_.port());
        // From the gateway's port: the client's sockets take only what comes
        // from there. Sealing costs the ESP sender more than the plain
        // datagrams cost theirs, so each flood has kInboundSenders threads
        // on one socket, and the senders keep up with either path. Each
        // ESP thread seals with an association of its own, keyed alike,
        // whose sequence numbers it sets to its batch's numbers: the
        // sequence numbers leave in order, as the packets do.
        plain_ = std::make_unique<UdpFlood>(
            prepare_udp(net_.far_socket(SOCK_DGRAM), kFarOuter, kGatewayPort, &reference), kInboundSenders, [inner] {
                return [inner](uint64_t first, std::span<std::vector<uint8_t>> buffers, std::span<size_t> lengths) {
                    for (size_t i = 0; i < buffers.size(); ++i) {
                        std::memcpy(buffers[i].data(), inner.data(), inner.size());
                        put_number(buffers[i].data() + 28, first + i, kPlainTag);
                        lengths[i] = inner.size();
                    }
                };
            });
        esp_ = std::make_unique<UdpFlood>(
            prepare_udp(net_.far_socket(SOCK_DGRAM), kFarOuter, kGatewayPort, &client), kInboundSenders,
            [this, inner] {
                auto sa = std::make_shared<kov_ipsec_sa>();
                if (kovtest::key_sa(sa.get(), suite_, keys_, true) != 0)
                    abort();
                auto packet = std::make_shared<std::vector<uint8_t>>(inner);
                return [sa, packet](uint64_t first, std::span<std::vector<uint8_t>> buffers,
                                    std::span<size_t> lengths) {
                    sa->out.seq.store(static_cast<uint32_t>(first - 1));
                    for (size_t i = 0; i < buffers.size(); ++i) {
                        put_number(packet->data() + 28, first + i, kEspTag);
                        uint32_t length = 0;
                        if (kov_ipsec_esp_encap(sa.get(), buffers[i].data(), buffers[i].size(), &length,
                                                packet->data(), static_cast<uint32_t>(packet->size()), 0) != 0)
                            abort();
                        lengths[i] = length;
                    }
                };
            });
        esp_->pause(true);
    }

    const Direction direction_;
    TunBenchNetwork& net_;
    const kovtest::EspSuite suite_;
    kovtest::EspKeys keys_;
    ClientPath client_;
    TunUdpForwarder reference_;
    UdpSink gateway_sink_;
    UdpSink inside_sink_;
    std::unique_ptr<UdpFlood> outbound_, plain_, esp_;
    Side side_ = Side::Forwarder;
    ThreadGroup threads_;  // the forwarding side's
};

// What a side did over its turns; order: of the numbers the sink read
// (for the client's outbound datagrams their ESP sequence numbers), inner:
// of the packets inside those datagrams.
struct SideTotals {
    double packets = 0, seconds = 0, cpu_seconds = 0;
    ArrivalOrder order, inner;

    double per_second() const { return packets / seconds; }
    double per_cpu_second() const { return packets / cpu_seconds; }
};

// One turn of the side that forwards now, after a settling pause.
void measure_turn(Run& run, SideTotals& totals) {
    std::this_thread::sleep_for(kSettle);
    run.take_window();  // what came before is the side before's
    const uint64_t before = run.count();
    const double cpu_before = run.cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kSlice);
    const SinkWindow window = run.take_window();
    const uint64_t after = run.count();
    const double cpu_after = run.cpu_seconds();
    totals.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    totals.packets += static_cast<double>(after - before);
    totals.cpu_seconds += cpu_after - cpu_before;
    totals.order.add(window.by_number);
    totals.inner.add(window.by_inner);
}

// The bare cryptography of the direction's packets on this thread: EVP
// sealing (outbound) or opening (inbound) 1400-byte ESP packets for one
// slice, on the thread's own CPU clock.
void measure_crypto(Direction direction, const kovtest::EspSuite& suite, CryptoTotals& totals) {
    measure_raw_esp_crypto(std::string(suite.auth) == "null", direction == Direction::Outbound, kSlice, totals);
}

double late_percent(const ArrivalOrder& order) {
    return order.packets ? 100.0 * static_cast<double>(order.late) / static_cast<double>(order.packets) : 0;
}

void BM_TunTunnel(benchmark::State& state, Direction direction, const kovtest::EspSuite& suite) {
    state.SetLabel(std::string(direction == Direction::Outbound ? "out " : "in ") + suite.enc + "/" + suite.auth);
    Run run(direction, suite);
    SideTotals sides[std::size(kSides)];
    CryptoTotals crypto;
    for (auto _ : state) {
        // Short turns, many of them: a machine whose load changes meanwhile
        // weighs on every side alike.
        for (int turn = 0; turn < kTurns; ++turn) {
            for (Side side : kSides) {
                run.use(side);
                measure_turn(run, sides[static_cast<size_t>(side)]);
            }
            measure_crypto(direction, suite, crypto);
        }
    }
    for (Side side : kSides) {
        const SideTotals& t = sides[static_cast<size_t>(side)];
        if (t.packets <= 0 || t.cpu_seconds <= 0) {
            const std::string error = std::string("no packet reached the sink or no CPU time on side ") +
                                      kSideNames[static_cast<size_t>(side)] + " (" + std::to_string(t.packets) +
                                      " packets, " + std::to_string(t.cpu_seconds) + " CPU seconds)";
            state.SkipWithError(error.c_str());
            return;
        }
    }
    const SideTotals& forwarder = sides[static_cast<size_t>(Side::Forwarder)];
    const SideTotals& one = sides[static_cast<size_t>(Side::OneWorker)];
    const SideTotals& four = sides[static_cast<size_t>(Side::Workers)];
    state.counters["ratio"] = one.per_cpu_second() / forwarder.per_cpu_second();
    state.counters["scaling"] = four.per_second() / one.per_second();
    // The client's CPU per packet (one worker) against the bare
    // cryptography's on one thread (goal: at most 2).
    state.counters["cost_vs_crypto"] = crypto.per_cpu_second() / one.per_cpu_second();
    for (Side side : kSides) {
        const SideTotals& t = sides[static_cast<size_t>(side)];
        const std::string name = kSideNames[static_cast<size_t>(side)];
        state.counters[name + "_kpps"] = t.per_second() / 1e3;
        state.counters[name + "_kpcpus"] = t.per_cpu_second() / 1e3;
        state.counters[name + "_reorder"] = static_cast<double>(t.order.max_depth);
        state.counters[name + "_late_pct"] = late_percent(t.order);
        if (t.inner.packets) {
            state.counters[name + "_inner_reorder"] = static_cast<double>(t.inner.max_depth);
            state.counters[name + "_inner_late_pct"] = late_percent(t.inner);
        }
    }
}

// Registered only where it can run: root with a TUN device.
const bool registered = [] {
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) {
        std::printf("tun_tunnel_bench: skipped, needs root and /dev/net/tun (namespaces, TUN device)\n");
        std::fflush(stdout);
        return false;
    }
    for (Direction direction : {Direction::Outbound, Direction::Inbound})
        for (const kovtest::EspSuite& suite : kSuites) {
            std::string name = std::string("BM_TunTunnel/") + (direction == Direction::Outbound ? "out/" : "in/") +
                               suite.enc + "/" + suite.auth;
            benchmark::RegisterBenchmark(name.c_str(), BM_TunTunnel, direction, suite)
                ->UseRealTime()
                ->ComputeStatistics("min", min_of)
                ->ComputeStatistics("max", max_of);
        }
    return true;
}();

}  // namespace
