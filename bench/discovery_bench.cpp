// The external discovery's wall time against its slowest single probe, with
// real delays: four TLS peers on loopback, each holding its handshake's
// answer back by its own delay (50, 100, 150 and 200 ms), behind four
// external gateways. The discovery probes them on threads of their own at
// once, so it should take about as long as the slowest probe alone (goal:
// at most 1.1 times). Tunnel creation is scripted (no login follows).
//
// Each iteration runs both in turns: one whole discovery (DiscoverExternal),
// then one probe of the slowest gateway alone (ProcessGatewayAsExternal).
// Counters: "discovery_ms" and "slowest_probe_ms" (means over the
// iterations), "ratio", discovery / slowest probe.
#include <benchmark/benchmark.h>

#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "support/bench_statistics.h"
#include "support/self_signed_server_context.h"
#include "../tests/support/discovery_test_support.h"
#include "../tests/support/external_discovery_support.h"
#include "../tests/peers/loopback_server.h"
#include "gateway/CKovGatewayList.h"
#include "gateway/kov_gateway_discovery.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDelaysMs[] = {50, 100, 150, 200};

// A self-signed server certificate and key for the peers (the probe takes
// any certificate).
struct ServerContext {
    ~ServerContext() { SSL_CTX_free(ctx); }
    SSL_CTX* ctx = kovbench::self_signed_server_context("127.0.0.1");
};

// A TLS peer on a loopback port that answers each handshake after its
// delay, one connection at a time, and closes once the handshake is done.
class DelayedTlsPeer {
public:
    DelayedTlsPeer(SSL_CTX* ctx, int delay_ms)
        : server_("127.0.0.1", 0, [ctx, delay_ms](int connection) {
              std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
              timeval timeout{2, 0};
              setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
              SSL* ssl = SSL_new(ctx);
              SSL_set_fd(ssl, connection);
              SSL_accept(ssl);
              SSL_free(ssl);
          }) {
        if (!server_.ok())
            abort();
    }
    uint16_t port() const { return server_.port(); }

private:
    kovtest::LoopbackServer server_;
};

// The service and its list of four external gateways, one per peer.
struct Fixture {
    Fixture() {
        // As in the host: a peer's write to a connection the probe closed
        // fails instead of ending the program.
        signal(SIGPIPE, SIG_IGN);
        kovtest::keep_probes_local();
        service.Portal().Address().SetUseIpv6(false);
        service.m_gwList = new CKovGatewayList(&service);
        for (int delay : kDelaysMs) {
            peers.push_back(std::make_unique<DelayedTlsPeer>(context.ctx, delay));
            auto* gateway = new kovtest::ScriptedExternalGateway(&service, "127.0.0.1", "127.0.0.1", nullptr);
            gateway->m_nPort = peers.back()->port();
            service.m_gwList->AddExternalGateway(gateway);
            gateways.push_back(gateway);
        }
    }
    ~Fixture() { kov_set_last_connected_gateway(""); }

    ServerContext context;
    std::vector<std::unique_ptr<DelayedTlsPeer>> peers;
    kovtest::DiscoveryService service;
    std::vector<kovtest::ScriptedExternalGateway*> gateways;  // owned by the list
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_DiscoveryVsSlowestProbe(benchmark::State& state) {
    Fixture f;
    CKovGatewayList& list = *f.service.m_gwList;
    kovtest::ScriptedExternalGateway& slowest = *f.gateways.back();
    double discovery_seconds = 0, probe_seconds = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        if (list.DiscoverExternal() != 1 || list.GetSortedCount() != static_cast<int>(f.gateways.size())) {
            state.SkipWithError("the discovery did not measure every gateway");
            break;
        }
        const double discovery = seconds_since(start);
        start = Clock::now();
        if (slowest.ProcessGatewayAsExternal() != 1) {
            state.SkipWithError("the single probe failed");
            break;
        }
        const double probe = seconds_since(start);
        discovery_seconds += discovery;
        probe_seconds += probe;
        state.SetIterationTime(discovery + probe);
    }
    const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    state.counters["discovery_ms"] = discovery_seconds / n * 1e3;
    state.counters["slowest_probe_ms"] = probe_seconds / n * 1e3;
    state.counters["ratio"] = probe_seconds > 0 ? discovery_seconds / probe_seconds : 0;
}

}  // namespace

BENCHMARK(BM_DiscoveryVsSlowestProbe)
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", kovbench::min_of)
    ->ComputeStatistics("max", kovbench::max_of);
