#pragma once
// Gateways for the external discovery tests: the source-address lookup,
// the tunnel creation and the probe give what the test scripts, per address
// family, and every call is recorded. Each gateway is written only by the
// thread that measures it and read by the test after the discovery joined
// every thread, so the records need no lock.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "service/CKovMSService.h"
#include "gateway/kov_gateway_probe.h"
#include "kov_util.h"

namespace kovtest {

// What one scripted probe connection does: succeed or fail, report the
// given completion times (ms on the probe clock; 0: none), and move the
// test's probe clock on by advance_ms while it "connects".
struct ProbePlan {
    bool ok = true;
    uint64_t tcp_at = 0;
    uint64_t tls_at = 0;
    uint32_t tcp_ms = 0;
    uint64_t advance_ms = 0;
};

// The probe clock of the tests: moves only when a scripted probe says so.
inline std::atomic<uint64_t> g_probe_now{1000000};
inline uint64_t probe_test_clock() {
    return g_probe_now.load();
}

// Live scripted connections across all gateways (the concurrency test
// checks that every one is gone when the discovery returns).
inline std::atomic<int> g_live_probes{0};

class ScriptedProbeConnection : public IKovProbeConnection {
public:
    explicit ScriptedProbeConnection(const ProbePlan& plan) : plan_(plan) { ++g_live_probes; }
    ~ScriptedProbeConnection() override { --g_live_probes; }
    bool Connect(const char*, const char*, uint16_t, const ProxyParams*) override {
        g_probe_now += plan_.advance_ms;
        return plan_.ok;
    }
    uint64_t TcpCompletedAt() const override { return plan_.ok ? plan_.tcp_at : 0; }
    uint64_t TlsCompletedAt() const override { return plan_.ok ? plan_.tls_at : 0; }
    uint32_t TcpConnectMs() const override { return plan_.tcp_ms; }
    X509* PeerCertificate() const override { return nullptr; }

private:
    ProbePlan plan_;
};

class ScriptedExternalGateway : public CKovGateway {
public:
    struct Script {
        bool client_ip_v4 = true;
        bool client_ip_v6 = true;
        bool tunnel_v4 = true;
        bool tunnel_v6 = true;
    };

    // v4 / v6: the gateway's resolved addresses (null: none of that family).
    ScriptedExternalGateway(CKovMSService* service, const char* host, const char* v4, const char* v6,
                            int priority = 1)
        : CKovGateway(service, host) {
        if (v4) {
            m_pszRemoteHost = kov_strdup(v4);
            m_pszIPv4Address = kov_strdup(v4);
        }
        if (v6) {
            kov_strlcpy(m_szRemoteHostV6, v6, sizeof m_szRemoteHostV6);
            std::string bracketed = std::string("[") + v6 + "]";
            m_pszIPv6Address = kov_strdup(bracketed.c_str());
        }
        m_nPort = 443;
        m_nPriority = m_nOrigPriority = priority;
        kov_strlcpy(m_szDescription, host, sizeof m_szDescription);
    }

    bool ProcessGatewayItemHost() override { return true; }
    int GetClientIpForGateway(bool useIpv6) override {
        lookups.push_back(useIpv6);
        return (useIpv6 ? script.client_ip_v6 : script.client_ip_v4) ? 1 : 0;
    }
    int CreateTunnelToGateway() override {
        tunnel_attempts.push_back(m_bUseIpv6 != 0);
        if (on_tunnel)
            on_tunnel();
        ++(*tunnel_order);
        order_of_attempt.push_back(tunnel_order->load());
        const bool ok = m_bUseIpv6 ? script.tunnel_v6 : script.tunnel_v4;
        if (!ok)
            return 0;
        // As the real tunnel creation does: the gateway becomes the best one.
        if (CKovGatewayList* list = m_host ? m_host->GatewayChoice().List() : nullptr) {
            if (list->m_pBestGateway && list->m_pBestGateway != this)
                list->m_pBestGateway->m_bBestGateway = 0;
            list->m_pBestGateway = this;
        }
        m_bBestGateway = 1;
        return 1;
    }

    // The probe: scripted connections, one plan per attempt (the last plan
    // repeats), or the real one when there is no plan.
    std::unique_ptr<IKovProbeConnection> NewProbeConnection(uint32_t timeoutSeconds) override {
        probe_timeouts.push_back(timeoutSeconds);
        probe_families.push_back(m_bUseIpv6 != 0);
        if (probe_plans.empty())
            return CKovGateway::NewProbeConnection(timeoutSeconds);
        const size_t i = std::min(probe_timeouts.size() - 1, probe_plans.size() - 1);
        return std::make_unique<ScriptedProbeConnection>(probe_plans[i]);
    }
    // A probe that answers after duration_ms of handshake (TCP 5 ms).
    void answer_after(uint32_t duration_ms) { probe_plans = {ProbePlan{true, 5000, 5000 + duration_ms, 5, 0}}; }
    void never_answer() { probe_plans = {ProbePlan{false}}; }

    Script script;
    std::function<void()> on_tunnel;  // runs at the start of each tunnel creation
    std::vector<ProbePlan> probe_plans;
    std::vector<uint32_t> probe_timeouts;  // time-out of each probe connection
    std::vector<bool> probe_families;      // family of each probe connection (true: IPv6)
    std::vector<bool> lookups;          // family of each source-address lookup (true: IPv6)
    std::vector<bool> tunnel_attempts;  // family of each tunnel creation
    std::vector<int> order_of_attempt;  // position among every gateway's attempts
    std::atomic<int>* tunnel_order = &own_order_;

private:
    std::atomic<int> own_order_{0};
};

}  // namespace kovtest
