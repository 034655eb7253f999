// The diagnostic run's measurements: connect times and downloads of the
// diagnostic servers, and the gateway's latency.
#include "periphery/kov_performance_tests.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <memory>
#include <string>

#include "CKovHttpsClient.h"
#include "CPingUtilWin10.h"
#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "periphery/CKovTSLog.h"
#include "kov_connect.h"
#include "kov_log.h"
#include "kov_log_text.h"
#include "kov_proxy_record.h"
#include "kov_password.h"
#include "periphery/kov_server_target.h"
#include "kovplatform/printable_text.h"

namespace {

constexpr int kConnectSeconds = 5;

// All-zero figures stand for nothing measured; TestServer takes an average latency of 0 as an
// unreachable server.
struct PingResults {
    int averageLatency = 0;
    int jitter = 0;
    int packetLoss = 0;
    int minLatency = 0;
    int maxLatency = 0;
    std::string traceRoute;
};

// The platform's ping utility's measurement (it sends nothing on this
// platform: all zeros); zeros when no utility can be made.
PingResults measure_ping(void* stopEvent) {
    PingResults results;
    std::unique_ptr<pingUtilBase> ping(CreatePingUtil(stopEvent));
    if (!ping)
        return results;
    ping->Measure();
    results.averageLatency = ping->m_nAvgLatency;
    results.jitter = ping->m_nJitter;
    results.packetLoss = ping->m_nPacketLoss;
    results.minLatency = ping->m_nMinLatency;
    results.maxLatency = ping->m_nMaxLatency;
    // Copied into a string of its own, because the ping object is destroyed when this function
    // returns.
    results.traceRoute = ping->m_strTraceRoute.c_str();
    return results;
}

}  // namespace

// Runs the servers one after another and looks at the stop flag before each. TestServer's result
// is not used, so a server text that does not parse neither ends the run nor holds back the
// progress.
int KovPerformanceTests::TestServers(bool inside, int share) {
    const int count = static_cast<int>(diag_.servers.size());
    KOV_DEBUG("KovMS: DiagServer count = %d\n", count);
    if (count == 0)
        return 0;
    // Integer division, with the empty list already ruled out above. A share of 50 over 3 servers
    // gives 16 points each, 48 in all; the remainder is not handed out here.
    const int step = std::clamp(share, 0, 100) / count;
    for (int i = 0; i < count; ++i) {
        if (diag_.stop.load())
            break;
        TestServer(i, inside, diag_.servers[static_cast<size_t>(i)].c_str());
        diag_.status.AdvanceProgress(step);
        host_.NotifyDiagnosticProgress();
    }
    return 0;
}

// Opens a connection only to time it and closes the socket at once. Returns 0 for a missing host,
// a zero port or a failed connect, so callers can read any other value as connected.
uint32_t KovPerformanceTests::TcpConnectTime(const char* host, uint16_t port) {
    if (!host || !host[0] || port == 0)
        return 0;
    ProxyParams proxy = proxyRecord_.Get();
    const bool viaProxy = kov_proxy_in_use(&proxy);
    int proxyStatus = 0;
    int error = 0;
    uint32_t elapsed = 0;
    const int socket = kov_connect_socket(host, port, viaProxy ? &proxy : nullptr, &proxyStatus, KOV_PROTO_TCP,
                                          kConnectSeconds, kConnectSeconds, 0, 0, &error, &elapsed, 0);
    // This local copy of the proxy settings may hold a password, so it is wiped before either
    // return below can be reached.
    kov_clean_password(&proxy, sizeof proxy);
    const std::string shown = kovplatform::printable_text(host);
    if (socket < 0) {
        KOV_DEBUG("KovMS: Test tcp connect time to %s, Failed to connect, err = %d\n", shown.c_str(), errno);
        return 0;
    }
    ::close(socket);
    // A connect that took less than a millisecond may come back as 0, which callers would read as
    // a failure; it is raised to 1.
    elapsed = std::max<uint32_t>(elapsed, 1);  // connected: never reported as "not connected"
    KOV_DEBUG("KovMS: Test tcp connect time to %s, Time = %" PRIu32 " ms\n", shown.c_str(), elapsed);
    return elapsed;
}

// Measures in a fixed order: ping, TCP connect, then download. The stop flag is read again between
// the steps, and a stop leaves the remaining results unrecorded while still returning 0. Results
// are filed under index and inside, so the runs inside and outside the tunnel stay apart for the
// same server.
int KovPerformanceTests::TestServer(int index, bool inside, const char* server) {
    const std::string shown = kovplatform::printable_text(server ? server : "");
    KOV_DEBUG("KovMS: Run performance test (%s) to %s\n", inside ? "inside tunnel" : "outside tunnel", shown.c_str());
    KovServerTarget target;
    if (!kov_parse_server_target(server, target)) {
        KOV_WARN("wrong server: %s\n", shown.c_str());
        return -1;
    }
    if (!diag_.stop.load()) {
        const PingResults ping = measure_ping(host_.Signals().DiagnosticStopEvent());
        KOV_DEBUG("KovMS: pingUtil Ping result: average latency = %d ms, jitter = %d ms, packet_loss = %d "
                  "latency_min = %d latency_max %d\n",
                  ping.averageLatency, ping.jitter, ping.packetLoss, ping.minLatency, ping.maxLatency);
        // Without a latency neither the ping figures nor the trace route are recorded, but the
        // connect and download tests below still run, since a server may ignore pings and still
        // accept TCP.
        if (ping.averageLatency == 0) {
            KOV_DEBUG("KovMS: skip trace route test because server is not reachable\n");
        } else if (!diag_.stop.load()) {
            KOV_DEBUG("KovMS: pingUtil Trace route result:\n%s\n", kov_log_text(ping.traceRoute).c_str());
            tsLog_.SetServerPingResult(index, inside, ping.averageLatency, ping.jitter, ping.packetLoss,
                                       ping.traceRoute.c_str());
        }
    }
    // The connect time is not logged as a result here; it is held back and recorded together with
    // the download figures at the end.
    const uint32_t tcpMs = diag_.stop.load() ? 0 : TcpConnectTime(target.host.c_str(), target.port);
    if (diag_.stop.load())
        return 0;
    KOV_DEBUG("KovMS: Test http download speed to %s\n", kovplatform::printable_text(target.url).c_str());
    std::unique_ptr<CKovHttpsClient> client(CKovHttpsClient::Create(host_.Signals().DiagnosticStopEvent()));
    if (!client)
        return 0;
    const IKovPeripheryHost::HttpSettings settings = host_.HttpClientSettings();
    // Both timeouts are forced into 1 to 300, so a configured 0 becomes 1 and a 900 becomes 300.
    client->m_connectTimeout = std::clamp(settings.connectTimeout, 1, 300);
    client->m_recvTimeout = std::clamp(settings.receiveTimeout, 1, 300);
    client->m_callerFlag = settings.callerFlag;
    client->m_measure = true;
    // A fresh copy of the proxy record, given to the client only when a proxy is in use and wiped
    // before the request starts, so the password does not linger here during the download.
    ProxyParams proxy = proxyRecord_.Get();
    if (kov_proxy_in_use(&proxy))
        client->SetProxy(proxy.host, proxy.port, proxy.user, proxy.password);
    kov_clean_password(&proxy, sizeof proxy);
    client->SendRequest("GET", target.url.c_str(), nullptr, 0, nullptr, false);
    if (diag_.stop.load())
        return 0;
    client->GetDownloadSpeed();
    // A time of 0 is replaced by 1 to keep the division below defined.
    const uint64_t timeMs = client->m_downloadTimeMs ? client->m_downloadTimeMs : 1;
    const uint64_t size = client->m_downloadSize;
    // Bits per millisecond equal kilobits per second: 1,250,000 bytes in 1000 ms give 10,000,000 /
    // 1000 = 10,000. Multiplying first keeps the precision that dividing first would lose.
    const uint64_t speed = size * 8 / timeMs;  // kilobits per second
    KOV_DEBUG("Download size is %" PRIu64 " bytes, download time is %" PRIu64 " ms\n", size, timeMs);
    tsLog_.SetServerDownloadResult(index, inside, tcpMs, client->m_downloadReset, static_cast<int64_t>(size),
                                    static_cast<int64_t>(speed));
    return 0;
}

// The best gateway's address (IPv4, else IPv6); empty when there is none.
std::string KovPerformanceTests::BestGatewayAddress() const {
    // Either the list or its best gateway may be null, and both cases end in an empty string,
    // which TestGateway takes as a reason to skip.
    CKovGatewayList* list = choice_.List();
    CKovGateway* gateway = list ? list->m_pBestGateway : nullptr;
    if (!gateway)
        return std::string();
    return gateway->m_pszRemoteHost && gateway->m_pszRemoteHost[0] ? gateway->m_pszRemoteHost
                                                                   : gateway->m_szRemoteHostV6;
}

int KovPerformanceTests::TestGateway() {
    const std::string address = BestGatewayAddress();
    if (address.empty()) {
        KOV_DEBUG("No best gateway, skip gateway performance test\n");
        return 0;
    }
    KOV_DEBUG("KovMS: Run gateway performance test to %s\n", kovplatform::printable_text(address).c_str());
    const PingResults ping = measure_ping(host_.Signals().DiagnosticStopEvent());
    KOV_DEBUG("KovMS: pingUtil gw Ping result: average latency = %d ms, jitter = %d ms, packet_loss = %d "
              "latency_min = %d latency_max %d\n",
              ping.averageLatency, ping.jitter, ping.packetLoss, ping.minLatency, ping.maxLatency);
    // Unlike TestServer, this records the figures even when the latency is 0.
    tsLog_.SetGatewayPerformance(ping.averageLatency, ping.jitter, ping.packetLoss);
    return 0;
}
