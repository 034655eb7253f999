// The whole client end to end: TCP throughput through tirnel-host's ESP
// tunnel against the same traffic through a plain TUN<->UDP forwarder, in
// the same two network namespaces of the benchmark's own joined by a veth
// pair, in turns.
//
// The client's namespace (this process's) holds tirnel-host on its TUN
// channel; the gateway's holds the test portal and gateway
// (tests/peers/vpn_test_peer.py, its Python ESP end left out) and, keyed
// from the association file the gateway writes for its answer, a fast ESP
// end of the benchmark's own (support/esp_gateway_end.h) on the gateway's
// ESP port with a TUN device behind it. The host logs in to the portal and
// the gateway, brings its interface up and carries the traffic as ESP over
// UDP, with each suite in turn (AES-128-GCM, then AES-128-CBC with
// HMAC-SHA1; the world is built again for each); the host runs with its
// default packet workers, or with KOV_BENCH_HOST_WORKERS of them. The reference is a pair of forwarders
// (support/tun_udp_forwarder.h), one per namespace, each between a TUN
// device of its own and a UDP socket, carrying the same packets without
// any transform.
//
// Each case is a direction ("out": the client's namespace sends, "in": the
// gateway's sends) and a number of TCP flows (1 or 4). Each iteration runs
// kTurns turns of the host and of the forwarders in alternation; a turn
// opens the flows, lets them ramp up, and counts the bytes received over a
// fixed time. Reported: "ratio" (host / forwarder throughput, the headline
// for one flow), each side's Mbit/s, CPU seconds per GB carried (the
// host's utime + stime from /proc/PID/stat; the client's forwarder's
// threads' CPU clocks), each side's TCP retransmissions per
// turn (both namespaces), the UDP receive drops of the host's sockets, of
// the forwarders' and of the fast ESP end's over the run, and the ESP packets that end refused
// to open (malformed, forged or replayed), and "cost_vs_crypto": the host's
// CPU per TCP segment carried (the bytes over the segment size at this MTU,
// the acknowledgements going the other way included in the cost) against
// the bare cryptography of sealing (out) or opening (in) a 1400-byte ESP
// packet of the suite with EVP on one thread ("host_kernel_cost_vs_crypto":
// the host's system time alone, the kernel's device and socket work for the
// host with the host's own offloads, the floor the host's own code stands
// on; "forwarder_cost_vs_crypto": the same of the client's forwarder, which
// seals nothing but also works without the host's offloads, one packet per
// read and write of its device), and "esp_end_busy": the fast ESP end's CPU
// seconds per second during the host's turns (both its threads; near 1 its
// thread of the flows' direction is the one that limits them). Needs root (namespaces, TUN
// devices); otherwise it says so and registers nothing.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../tests/peers/vpn_test_peer.h"
#include "../tests/support/child_process.h"
#include "../tests/support/gateway_network.h"
#include "../tests/support/test_support.h"
#include "../tests/support/tunnel_host_netns.h"
#include "support/esp_gateway_end.h"
#include "support/esp_sa_file.h"
#include "support/netns_handles.h"
#include "support/proc_counters.h"
#include "support/raw_esp_crypto.h"
#include "support/tcp_flows.h"
#include "support/tun_bench_traffic.h"
#include "support/tun_udp_forwarder.h"

using namespace kovbench;

namespace {

constexpr char kClientInside[] = "10.99.0.2";   // the host's tunnel address
constexpr char kGatewayInside[] = "10.99.0.1";  // the ESP end's TUN device; answers keep-alives
constexpr char kReferenceClient[] = "10.98.0.2";
constexpr char kReferenceGateway[] = "10.98.0.1";
constexpr uint16_t kEspPort = 4501;
constexpr uint16_t kReferencePort = 4502;
constexpr uint16_t kOutboundPort = 5201;  // the listener in the gateway's namespace
constexpr uint16_t kInboundPort = 5202;   // the listener in the client's namespace
constexpr char kMtu[] = "1400";
constexpr char kUser[] = "bench";
constexpr char kPassword[] = "bench-Pass-e2e";
constexpr auto kRampUp = std::chrono::milliseconds(100);  // not counted
constexpr auto kSlice = std::chrono::milliseconds(300);   // counted
constexpr int kTurns = 3;                                 // turns of each side per iteration
// The TCP payload of a full segment at the MTU: IP, TCP and the time stamps.
constexpr double kSegmentPayload = 1400 - 20 - 20 - 12;
constexpr auto kSafetyNet = std::chrono::minutes(1);

enum class Direction { Out, In };
enum class Side { Host, Forwarder };

// A command run through the shell; false when it failed.
bool run(const std::string& command) { return kovtest::run_command(command + " >/dev/null 2>&1") == 0; }

// Everything the cases share, built once: the namespaces, the fast ESP end,
// the forwarders, the peer, the connected host and the listeners. Members
// go in reverse order: the host first (it logs out), the peer last.
class World {
public:
    // enc: the gateway's encryption ("aes-128-gcm", "aes-128-cbc").
    explicit World(std::string enc) : enc_(std::move(enc)) {}
    const std::string& enc() const { return enc_; }
    // Empty when the host is connected, else what failed.
    std::string build() {
        if (std::string failed = net_.build(); !failed.empty())
            return "network set-up: " + failed;
        gateway_ns_ = net_.gateway->path();
        kovtest::issue_gateway_certificate("host_e2e_bench", net_.gateway_outer);
        if (std::string failed = build_gateway_side(); !failed.empty())
            return failed;
        if (std::string failed = build_reference(); !failed.empty())
            return failed;
        if (std::string failed = start_peer(); !failed.empty())
            return failed;
        if (std::string failed = connect_host(); !failed.empty())
            return failed;
        return build_listeners();
    }
    ~World() {
        if (host_.running())
            host_.send_signal(SIGTERM);
        kovtest::wait_until([&] { return !host_.running(); }, kSafetyNet);
        host_.stop();
        for (int fd : {outbound_listener_, inbound_listener_})
            if (fd >= 0)
                close(fd);
    }

    int listener(Direction direction) const {
        return direction == Direction::Out ? outbound_listener_ : inbound_listener_;
    }
    // Where the senders of a direction are made: the other side's namespace.
    std::string sender_ns(Direction direction) const { return direction == Direction::Out ? "" : gateway_ns_; }
    const std::string& gateway_ns() const { return gateway_ns_; }
    pid_t host_pid() const { return host_.pid(); }
    // The client's forwarder: the host's counterpart on the reference path.
    TunUdpForwarder& client_forwarder() { return *client_forwarder_; }
    EspGatewayEnd& esp_end() { return *esp_end_; }

private:
    // The fast ESP end's socket and TUN device (keyed once the gateway has
    // answered).
    std::string build_gateway_side() {
        const int udp = socket_in(gateway_ns_, SOCK_DGRAM);
        const int tun = tun_in(gateway_ns_, "kbesp0");
        if (udp < 0 || tun < 0)
            return "the ESP end's socket and TUN device";
        prepare_udp(udp, net_.gateway_outer.c_str(), kEspPort);
        esp_end_ = std::make_unique<EspGatewayEnd>(udp, tun);
        if (!run(net_.gateway->shell(std::string("ip addr add ") + kGatewayInside + "/24 dev kbesp0")) ||
            !run(net_.gateway->shell(std::string("ip link set kbesp0 mtu ") + kMtu + " up")))
            return "the ESP end's TUN device's address";
        return "";
    }

    // The forwarders, a TUN device each, joined by UDP on kReferencePort.
    std::string build_reference() {
        const int client_tun = tun_in("", "kbref0");
        const int gateway_tun = tun_in(gateway_ns_, "kbref1");
        if (client_tun < 0 || gateway_tun < 0)
            return "the forwarders' TUN devices";
        client_tun_.reset(client_tun);
        gateway_tun_.reset(gateway_tun);
        const sockaddr_in gateway = address_of(net_.gateway_outer.c_str(), kReferencePort);
        const sockaddr_in client = address_of(net_.client_outer.c_str(), kReferencePort);
        client_forwarder_.emplace(
            client_tun, prepare_udp(socket_in("", SOCK_DGRAM), net_.client_outer.c_str(), kReferencePort, &gateway));
        gateway_forwarder_.emplace(gateway_tun, prepare_udp(socket_in(gateway_ns_, SOCK_DGRAM),
                                                            net_.gateway_outer.c_str(), kReferencePort, &client));
        const std::string mtu = std::string(" mtu ") + kMtu + " up";
        if (!run(std::string("ip addr add ") + kReferenceClient + "/24 dev kbref0") ||
            !run("ip link set kbref0" + mtu) ||
            !run(net_.gateway->shell(std::string("ip addr add ") + kReferenceGateway + "/24 dev kbref1")) ||
            !run(net_.gateway->shell("ip link set kbref1" + mtu)))
            return "the forwarders' addresses";
        client_forwarder_->start();
        gateway_forwarder_->start();
        return "";
    }

    // The test portal and gateway without their Python ESP end (the fast
    // one holds the port), writing the association they answer to a file.
    // They die with this process however it ends.
    std::string start_peer() {
        kovtest::VpnTestPeer::Options o = kovtest::tunnel_peer_options(
            *net_.gateway, net_.gateway_outer, "host_e2e_bench", "portal,gateway", {kUser, kPassword},
            kovtest::tunnel_portal_config(dir_, "bench-root"), kClientInside);
        o.command_prefix.insert(o.command_prefix.begin(), {"setpriv", "--pdeathsig", "KILL"});
        o.sets.insert(o.sets.end(), {{"gateway.mtu", kMtu},
                                     {"gateway.gw-address", kGatewayInside},
                                     {"gateway.routes", "10.99.0.0/24"},
                                     {"gateway.enc", enc_},
                                     {"gateway.udp-port", std::to_string(kEspPort)},
                                     {"gateway.sa-file", sa_file_}});
        peer_ = std::make_unique<kovtest::VpnTestPeer>(o);
        return peer_->ok() ? "" : "the test portal and gateway did not start";
    }

    // The host, until it says it is connected; the fast ESP end keyed as
    // soon as the gateway has written its answer's association.
    std::string connect_host() {
        kovtest::prepare_client_state(state_);
        kovtest::allow_slow_peers(state_);
        kovtest::write_file(dir_.file("profile.json"),
                            kovtest::tunnel_host_profile(net_.gateway_outer, kUser, kPassword));
        kovtest::write_file(dir_.file("prompts.txt"),
                            std::string("text ") + kUser + "\ntext " + kPassword + "\n");
        std::vector<std::string> args = {"setpriv", "--pdeathsig", "KILL", kovtest::output_dir() + "/tirnel-host",
                                         "connect", "--channel", "tun", "--interface", "tirnelbench0", "--profile",
                                         dir_.file("profile.json"), "--state-dir", state_, "--prompts",
                                         dir_.file("prompts.txt")};
        if (const char* workers = std::getenv("KOV_BENCH_HOST_WORKERS"))
            args.insert(args.end(), {"--workers", workers});
        if (!host_.start(args, {kovtest::ChildProcess::Output::null(), kovtest::ChildProcess::Output::file(host_err_),
                                ""}))
            return "tirnel-host did not start";
        if (!kovtest::wait_until([&] { return access(sa_file_.c_str(), R_OK) == 0 || !host_.running(); }, kSafetyNet) ||
            !host_.running())
            return "no association was answered; the host said: " + kovtest::read_file(host_err_);
        std::string error;
        const std::optional<EspSaFile> sa = read_esp_sa_file(sa_file_, &error);
        if (!sa || !esp_end_->start(*sa))
            return "the ESP end could not be keyed: " + error;
        auto said = [&](const char* text) { return kovtest::read_file(host_err_).find(text) != std::string::npos; };
        if (!kovtest::wait_until([&] { return said("tirnel-host: connected") || !host_.running(); }, kSafetyNet) ||
            !said("tirnel-host: connected"))
            return "the host did not connect: " + kovtest::read_file(host_err_);
        return "";
    }

    std::string build_listeners() {
        for (auto [fd, ns, port] : {std::tuple{&outbound_listener_, gateway_ns_, kOutboundPort},
                                    std::tuple{&inbound_listener_, std::string(), kInboundPort}}) {
            *fd = socket_in(ns, SOCK_STREAM);
            const sockaddr_in any = address_of("0.0.0.0", port);
            int on = 1;
            setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (*fd < 0 || bind(*fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 || listen(*fd, 16) != 0)
                return "the TCP listeners";
        }
        return "";
    }

    struct Descriptor {
        int fd = -1;
        void reset(int value) { fd = value; }
        ~Descriptor() {
            if (fd >= 0)
                close(fd);
        }
    };

    const std::string enc_;
    kovtest::GatewayNetwork net_;
    std::string gateway_ns_;
    kovtest::TempDir dir_;
    const std::string state_ = dir_.file("state");
    const std::string host_err_ = dir_.file("host-stderr.txt");
    const std::string sa_file_ = dir_.file("esp-sa.json");
    std::unique_ptr<EspGatewayEnd> esp_end_;
    Descriptor client_tun_, gateway_tun_;  // the forwarders' devices, closed after them
    std::optional<TunUdpForwarder> client_forwarder_, gateway_forwarder_;
    std::unique_ptr<kovtest::VpnTestPeer> peer_;
    kovtest::ChildProcess host_;
    int outbound_listener_ = -1, inbound_listener_ = -1;
};

// The world of the suite, or null with why in *error; built at the first
// call for the suite, after the one before is gone.
World* world(const std::string& enc, std::string* error) {
    static std::string failure;
    static std::unique_ptr<World> built;
    if (!built || built->enc() != enc) {
        built.reset();
        // The test helpers' folders go inside the benchmark's private state
        // directory, which is removed however the program ends.
        if (const char* state_dir = std::getenv("TIRNEL_STATE_DIR"))
            setenv("TMPDIR", state_dir, 1);
        setenv("KOV_TEST_SOURCE_DIR", KOV_BENCH_TEST_SOURCE_DIR, 0);
        built = std::make_unique<World>(enc);
        failure = built->build();
    }
    *error = failure;
    return failure.empty() ? built.get() : nullptr;
}

// What one turn of one side measured.
struct Turn {
    double bytes = 0, seconds = 0, cpu = 0;  // cpu: the host's, or the client's forwarder's
    double kernel_cpu = 0;                   // the host's system time, a part of its cpu
    double esp_end_cpu = 0;                  // the fast ESP end's, in the host's turns
    long retransmissions = 0;
};

long retransmissions_both(const World& w) {
    return tcp_retransmissions() + in_namespace(w.gateway_ns(), [] { return tcp_retransmissions(); });
}

// The receive drops of both forwarders' sockets.
long forwarder_udp_drops(const World& w) {
    return udp_drops(kReferencePort) + in_namespace(w.gateway_ns(), [] { return udp_drops(kReferencePort); });
}

// One turn: the flows opened, ramped up, counted over kSlice. False when a
// connection could not be made.
bool run_turn(World& w, Direction direction, Side side, size_t flows, Turn& total) {
    const char* to = direction == Direction::Out ? (side == Side::Host ? kGatewayInside : kReferenceGateway)
                                                 : (side == Side::Host ? kClientInside : kReferenceClient);
    TcpFlows traffic(w.listener(direction), w.sender_ns(direction),
                     address_of(to, direction == Direction::Out ? kOutboundPort : kInboundPort), flows);
    if (!traffic.ok())
        return false;
    std::this_thread::sleep_for(kRampUp);
    const long retransmissions = retransmissions_both(w);
    auto cpu_now = [&] {
        return side == Side::Host ? process_cpu(w.host_pid()) : ProcessCpu{w.client_forwarder().cpu_seconds(), 0};
    };
    const ProcessCpu cpu = cpu_now();
    const double esp_end_cpu = w.esp_end().cpu_seconds();
    const uint64_t before = traffic.received();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kSlice);
    const uint64_t after = traffic.received();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const ProcessCpu cpu_after = cpu_now();
    total.cpu += cpu_after.total() - cpu.total();
    total.kernel_cpu += cpu_after.system - cpu.system;
    if (side == Side::Host)
        total.esp_end_cpu += w.esp_end().cpu_seconds() - esp_end_cpu;
    total.retransmissions += retransmissions_both(w) - retransmissions;
    total.bytes += static_cast<double>(after - before);
    total.seconds += took.count();
    return true;
}

void BM_HostEndToEnd(benchmark::State& state, const char* enc, Direction direction, size_t flows) {
    std::string error;
    World* w = world(enc, &error);
    if (!w) {
        state.SkipWithError(error.c_str());
        return;
    }
    const long host_drops = udp_drops(kReferencePort, true);
    const long esp_end_drops = in_namespace(w->gateway_ns(), [] { return udp_drops(kEspPort); });
    const uint64_t esp_end_refused = w->esp_end().refused();
    const long forwarder_drops = forwarder_udp_drops(*w);
    Turn host, forwarder;
    CryptoTotals crypto;
    for (auto _ : state) {
        // Short turns in alternation: a machine whose load changes
        // meanwhile weighs on both sides alike.
        for (int turn = 0; turn < kTurns; ++turn) {
            if (!run_turn(*w, direction, Side::Forwarder, flows, forwarder) ||
                !run_turn(*w, direction, Side::Host, flows, host)) {
                state.SkipWithError("a TCP connection across the tunnel could not be made");
                return;
            }
            measure_raw_esp_crypto(std::string(enc) == "aes-128-gcm", direction == Direction::Out,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(kRampUp), crypto);
        }
    }
    if (host.bytes <= 0 || forwarder.bytes <= 0) {
        state.SkipWithError("no byte went through one of the paths");
        return;
    }
    const double turns = static_cast<double>(state.iterations() * kTurns);
    const double host_rate = host.bytes / host.seconds, forwarder_rate = forwarder.bytes / forwarder.seconds;
    state.counters["ratio"] = host_rate / forwarder_rate;
    state.counters["host_Mbps"] = host_rate * 8 / 1e6;
    state.counters["forwarder_Mbps"] = forwarder_rate * 8 / 1e6;
    state.counters["host_cpu_s_per_GB"] = host.cpu / (host.bytes / 1e9);
    state.counters["forwarder_cpu_s_per_GB"] = forwarder.cpu / (forwarder.bytes / 1e9);
    state.counters["cost_vs_crypto"] = crypto.per_cpu_second() * host.cpu / (host.bytes / kSegmentPayload);
    state.counters["host_kernel_cost_vs_crypto"] =
        crypto.per_cpu_second() * host.kernel_cpu / (host.bytes / kSegmentPayload);
    state.counters["forwarder_cost_vs_crypto"] =
        crypto.per_cpu_second() * forwarder.cpu / (forwarder.bytes / kSegmentPayload);
    state.counters["esp_end_busy"] = host.esp_end_cpu / host.seconds;
    state.counters["host_retrans"] = static_cast<double>(host.retransmissions) / turns;
    state.counters["forwarder_retrans"] = static_cast<double>(forwarder.retransmissions) / turns;
    state.counters["host_udp_drops"] = static_cast<double>(udp_drops(kReferencePort, true) - host_drops);
    state.counters["esp_end_udp_drops"] =
        static_cast<double>(in_namespace(w->gateway_ns(), [] { return udp_drops(kEspPort); }) - esp_end_drops);
    state.counters["forwarder_udp_drops"] = static_cast<double>(forwarder_udp_drops(*w) - forwarder_drops);
    state.counters["esp_end_refused"] = static_cast<double>(w->esp_end().refused() - esp_end_refused);
}

double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double max_of(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// Registered only where it can run: root with a TUN device.
const bool registered = [] {
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) {
        std::printf("host_e2e_bench: skipped, needs root and /dev/net/tun (namespaces, TUN devices)\n");
        std::fflush(stdout);
        return false;
    }
    const std::pair<const char*, const char*> suites[] = {{"aes-128-gcm", "aes128gcm16"}, {"aes-128-cbc", "aes128sha1"}};
    for (const auto& [enc, suite] : suites)
        for (Direction direction : {Direction::Out, Direction::In})
            for (size_t flows : {size_t{1}, size_t{4}}) {
                const std::string name = std::string("BM_HostEndToEnd/") + suite + "/" +
                                         (direction == Direction::Out ? "out" : "in") + "/" + std::to_string(flows) +
                                         (flows == 1 ? "_flow" : "_flows");
                benchmark::RegisterBenchmark(name.c_str(), BM_HostEndToEnd, enc, direction, flows)
                    ->UseRealTime()
                    ->Iterations(1)
                    ->ComputeStatistics("min", min_of)
                    ->ComputeStatistics("max", max_of);
            }
    return true;
}();

}  // namespace
