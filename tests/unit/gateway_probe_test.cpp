// The timed probe of one external gateway with scripted connections and
// clock: the handshake time from what the connection reports, the retry over
// the other address family with its shorter time-out, and what a failed
// probe leaves on the gateway.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/CKovPortalCfg.h"
#include "external_discovery_support.h"
#include "gateway/kov_gateway_probe.h"
#include "log_capture.h"
#include "service_test_support.h"

namespace {

using kovtest::ProbePlan;
using kovtest::ScriptedExternalGateway;

// The constructor body runs after the members are built, so it can already reach the service. The
// destructor body runs before they are destroyed, so the scripted clock is withdrawn while the
// service still exists.
class GatewayProbe : public ::testing::Test {
protected:
    GatewayProbe() {
        kov_probe_set_clock(&kovtest::probe_test_clock);
        // IPv4 is the starting preference, so a test that wants IPv6 first has to set it itself.
        service_.Portal().Address().SetUseIpv6(false);
    }
    ~GatewayProbe() override { kov_probe_set_clock(nullptr); }
    // Installs a fresh configuration in place of the current one, so any other setting a test
    // needs must go into a configuration of its own, as the certificate test does.
    void use_cutoff(uint32_t seconds) {
        auto cfg = std::make_shared<CKovPortalCfg>();
        cfg->m_nCutoffTime = seconds;
        service_.SetPortalConfig(cfg);
    }

    // Declared before the service so that it is built first and destroyed last.
    kovtest::ServiceStateDir dir_;
    kovtest::TestService service_;
};

// The expected values follow one rule in whole seconds. Before half the cutoff is spent, the retry
// gets 40 percent of it; from half onward it gets the remainder; once nothing remains it gets 40
// percent again. With cutoff 10, 4 s spent gives 4, 5 s gives 5, 7 s gives 3 and 30 s gives 4. The
// result never falls below 1 in these cases: 40 percent of 1 rounds down to 0 and is raised. The
// largest cutoff gives 4294967295 * 2 / 5 = 1717986918, which needs a product wider than 32 bits.
TEST(ProbeRetryCutoff, WhatIsLeftOrFortyPercent) {
    const struct {
        uint32_t cutoff;
        uint64_t spent;
        uint32_t next;
    } cases[] = {
        {10, 0, 4}, {10, 2, 4}, {10, 4, 4}, {10, 5, 5}, {10, 7, 3}, {10, 9, 1}, {10, 10, 4}, {10, 30, 4},
        {3, 0, 1},  {3, 1, 1},  {3, 2, 1},  {3, 3, 1},  {3, 9, 1},  {1, 0, 1},  {0, 0, 1},  {20, 15, 5},
        {0xFFFFFFFFu, 0, 1717986918u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cutoff) + " after " + std::to_string(c.spent));
        EXPECT_EQ(kov_probe_retry_cutoff(c.cutoff, c.spent), c.next);
    }
}

TEST_F(GatewayProbe, HandshakeTimeFromTheReportedTimes) {
    use_cutoff(10);
    // Some plans hold completion times relative to this value, so the clock has to be put back to
    // it before each case.
    const uint64_t start = kovtest::g_probe_now.load();
    const struct {
        const char* name;
        ProbePlan plan;
        int duration;
        int tcp;
        const char* log_line;
    } cases[] = {
        {"TCP and TLS completion reported", {true, 7000, 7250, 30, 0}, 250, 30, nullptr},
        {"no TCP completion: from the start, less the TCP time", {true, 0, start + 300, 100, 0}, 200, 100, nullptr},
        {"no TCP completion and a TCP time above the span", {true, 0, start + 300, 400, 0}, 300, 400, nullptr},
        {"no completion reported: until now", {true, 0, 0, 20, 120}, 100, 20, nullptr},
        {"a handshake of 0 ms counts 1", {true, 7000, 7000, 0, 0}, 1, 1, nullptr},
        {"completion before the TCP time", {true, 7500, 7000, 10, 0}, 500, 10, "Negative duration converted 500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kovtest::g_probe_now = start;
        ScriptedExternalGateway gateway(&service_, "gw.test", "192.0.2.1", nullptr);
        gateway.probe_plans = {c.plan};
        kovtest::LogCapture log;
        EXPECT_EQ(gateway.ProcessGatewayAsExternal(), 1);
        EXPECT_EQ(gateway.m_nResponseTime, c.duration);
        EXPECT_EQ(gateway.m_nHandshakeTime, c.duration);
        EXPECT_EQ(gateway.m_nTcpConnectTime, c.tcp);
        // The latency before the tunnel is the TCP connect time, not the handshake time; a TCP
        // time of 0 is raised to 1 in both fields.
        EXPECT_EQ(gateway.m_nPreTunnelLatency, c.tcp);
        EXPECT_EQ(gateway.m_nSelectionWeight, 0);
        EXPECT_TRUE(gateway.m_bMeasured && gateway.m_bProbed);
        EXPECT_FALSE(gateway.m_bConnectFailed);
        // One entry means one attempt, made with the full cutoff from the configuration.
        EXPECT_EQ(gateway.probe_timeouts, std::vector<uint32_t>{10});
        if (c.log_line) {
            EXPECT_TRUE(log.contains(c.log_line, KOV_LEVEL_ERROR)) << log.all();
        }
    }
}

// The time spent counts in whole seconds, rounded down: a failure after 2400 ms counts as 2 and
// leaves 4, one after 7900 ms counts as 7 and leaves 3. Without a portal cutoff the first attempt
// gets 3 s, and after 2 s the retry gets 1.
TEST_F(GatewayProbe, RetryOverTheOtherFamilyWithTheRestOfTheCutoff) {
    const bool v4 = false, v6 = true;
    const struct {
        const char* name;
        uint32_t cutoff;  // 0: the portal gives none
        bool prefer_ipv6;
        const char* v6_address;
        std::vector<ProbePlan> plans;
        int result;
        std::vector<uint32_t> timeouts;
        std::vector<bool> families;
        const char* log_line;
    } cases[] = {
        {"failed after 2 s: 4 s", 10, false, "2001:db8::1", {{false, 0, 0, 0, 2400}, {true, 10, 60, 3, 0}}, 1,
         {10, 4}, {v4, v6}, "Try use ipv6 true for gateway gw.test. New cutoff time 4"},
        {"failed after 7 s: 3 s", 10, false, "2001:db8::1", {{false, 0, 0, 0, 7900}, {true, 10, 60, 3, 0}}, 1,
         {10, 3}, {v4, v6}, nullptr},
        {"failed after 5 s: 5 s", 10, false, "2001:db8::1", {{false, 0, 0, 0, 5000}, {true, 10, 60, 3, 0}}, 1,
         {10, 5}, {v4, v6}, nullptr},
        {"no cutoff from the portal: 3 s here, then 1 s", 0, false, "2001:db8::1",
         {{false, 0, 0, 0, 2000}, {true, 10, 60, 3, 0}}, 1, {3, 1}, {v4, v6}, "Cutoff time set as 3"},
        {"from IPv6 to IPv4", 10, true, "2001:db8::1", {{false, 0, 0, 0, 1000}, {true, 10, 60, 3, 0}}, 1, {10, 4},
         {v6, v4}, "Try use ipv6 false for gateway gw.test."},
        {"both families fail", 10, false, "2001:db8::1", {{false}}, 0, {10, 4}, {v4, v6},
         "Already tried both ipv4 and ipv6 for gateway gw.test"},
        {"no other family", 10, false, nullptr, {{false}}, 0, {10}, {v4}, "Already tried ipv4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cutoff 0 is tested with no portal configuration at all, not with a configuration whose
        // cutoff is 0.
        if (c.cutoff)
            use_cutoff(c.cutoff);
        else
            service_.SetPortalConfig(std::shared_ptr<CKovPortalCfg>());
        service_.Portal().Address().SetUseIpv6(c.prefer_ipv6);
        ScriptedExternalGateway gateway(&service_, "gw.test", "192.0.2.1", c.v6_address);
        // The portal address and the gateway are given the same preference, so the first attempt
        // uses the family the case names.
        gateway.m_bUseIpv6 = c.prefer_ipv6 ? 1 : 0;
        gateway.probe_plans = c.plans;
        kovtest::LogCapture log;
        EXPECT_EQ(gateway.ProcessGatewayAsExternal(), c.result);
        EXPECT_EQ(gateway.probe_timeouts, c.timeouts);
        EXPECT_EQ(gateway.probe_families, c.families);
        if (c.log_line) {
            EXPECT_TRUE(log.contains(c.log_line)) << log.all();
        }
        if (c.result) {
            // The successful second plan completes TCP at 10 and TLS at 60, hence 50. The first
            // attempt must leave neither its failure mark nor its error text behind.
            EXPECT_EQ(gateway.m_nResponseTime, 50);
            EXPECT_FALSE(gateway.m_bConnectFailed);
            EXPECT_TRUE(gateway.m_strLastError.IsEmpty());
        } else {
            // An unreachable gateway takes no part in the selection.
            EXPECT_EQ(static_cast<uint32_t>(gateway.m_nResponseTime), 0xFFFFFFFFu);
            EXPECT_TRUE(gateway.m_bConnectFailed);
            EXPECT_STREQ(gateway.m_strLastError.c_str(), "TCP connection failed");
            EXPECT_FALSE(gateway.m_bProbed);
            // A failed probe still counts as measured, which tells it apart from a gateway that
            // was not tried.
            EXPECT_TRUE(gateway.m_bMeasured);
        }
    }
}

TEST_F(GatewayProbe, AWrongHostIsNotProbed) {
    ScriptedExternalGateway gateway(&service_, "gw.test", "[inet_ntoa error]", nullptr);
    // The script would let a probe succeed, so the result 0 comes from the host check and not from
    // a failed connection.
    gateway.answer_after(10);
    kovtest::LogCapture log;
    EXPECT_EQ(gateway.ProcessGatewayAsExternal(), 0);
    EXPECT_TRUE(gateway.probe_timeouts.empty());
    EXPECT_TRUE(log.contains("host [inet_ntoa error] is wrong", KOV_LEVEL_ERROR));
}

TEST_F(GatewayProbe, CertificateStateWithoutAServerCertificate) {
    // Without a server certificate nothing is known of it: a trusted root CA
    // in the portal configuration sets no bit, and no name can match.
    auto cfg = std::make_shared<CKovPortalCfg>();
    cfg->m_nCutoffTime = 10;
    cfg->m_bRootCAPresent = true;
    service_.SetPortalConfig(cfg);
    ScriptedExternalGateway gateway(&service_, "gw.test", "192.0.2.1", nullptr);
    // Starts with bits set so that the later 0 proves the probe cleared them.
    gateway.m_nCertFlags = 0xFF;
    gateway.answer_after(10);
    kovtest::LogCapture log;
    EXPECT_EQ(gateway.ProcessGatewayAsExternal(), 1);
    EXPECT_EQ(gateway.m_nCertFlags, 0u);
    EXPECT_FALSE(gateway.IsServerCertVerified());
    EXPECT_TRUE(log.contains("Cannot get server cert of gw.test"));
}

}  // namespace
