// Choosing the external gateway from the measured handshake times and the
// configured priorities: weights, the cutoff, ties and the last connected
// gateway after a resume.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "service/CKovMSService.h"
#include "config/CKovPortalCfg.h"
#include "gateway/kov_gateway_discovery.h"
#include "log_capture.h"
#include "service_test_support.h"

namespace {

// The duration of a gateway that did not answer; such a gateway is left out of the weighing.
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr int kUnset = 0x7EADBEEF;  // a weight the pass did not write

// The duration is unsigned milliseconds so that the no-answer value can be written as it is.
// Priority -2 excludes a gateway for the region, and the manual flag excludes it together with
// priority 0.
struct Gw {
    uint32_t duration;
    int priority;
    bool manual = false;
};

class GatewaySelection : public ::testing::Test {
protected:
    // The last connected host and the resume flag live outside the fixture, so they are cleared
    // here to keep them from steering the next test.
    ~GatewaySelection() override {
        kov_set_last_connected_gateway("");
        g_bJustResumed = false;
    }
    void use_cutoff(uint32_t seconds) {
        auto cfg = std::make_shared<CKovPortalCfg>();
        cfg->m_nCutoffTime = seconds;
        service_.SetPortalConfig(cfg);
    }
    // The position in the vector becomes both the list index and the number in the host name, so a
    // case can name index 1 as gw1.test.
    void fill(CKovGatewayList& list, const std::vector<Gw>& gateways) {
        for (size_t i = 0; i < gateways.size(); ++i) {
            const std::string host = "gw" + std::to_string(i) + ".test";
            auto* gateway = new CKovGateway(&service_, host.c_str());
            std::string description = "Gateway " + std::to_string(i);
            std::snprintf(gateway->m_szDescription, sizeof gateway->m_szDescription, "%s", description.c_str());
            gateway->m_nResponseTime = static_cast<int32_t>(gateways[i].duration);
            gateway->m_nPriority = gateways[i].priority;
            gateway->m_bManual = gateways[i].manual ? 1 : 0;
            // A recognisable value shows afterwards which gateways the pass skipped, which a 0
            // could not, since the weight is an ordinary number.
            gateway->m_nSelectionWeight = kUnset;
            list.AddExternalGateway(gateway);
        }
    }

    kovtest::ServiceStateDir dir_;
    kovtest::TestService service_;
};

// The lowest weight wins. The expected weights are the place within the range of measured times,
// scaled to 0 to 100 and rounded down, plus 20 per priority step, plus another 100 from priority 4
// on. For times 100 to 300, 150 ms at priority 1 gives 25 + 20 = 45 and beats 100 ms at priority 3
// with 0 + 60. The extra 100 puts 100 ms at priority 4, weight 180, behind 300 ms at priority 3,
// weight 160.
TEST_F(GatewaySelection, WeightTable) {
    struct Case {
        const char* name;
        uint32_t cutoff;
        std::vector<Gw> gateways;
        const char* last_connected;  // host, or null
        bool just_resumed;
        int chosen;
        std::vector<int> weights;  // kUnset where no weight is given
        // The resume flag is used up when the last connected gateway gets its reduction, and stays
        // set when that gateway was not weighed.
        bool resumed_after;
    };
    // Among 100, 101 and 300 ms the middle one rounds down to 0 + 20 and ties with the first; as
    // last connected after a resume it drops to 18, not 16, so the two reductions do not add up.
    // Excluded gateways do not stretch the range: beside 50 and 60 ms that cannot be chosen, 300
    // ms still counts as the fastest and gets 20. The cutoff is exclusive, so with 5 s a time of
    // 5000 ms is out and 4999 is in.
    const Case cases[] = {
        {"range 200, equal priorities", 10, {{100, 1}, {200, 1}, {300, 1}}, nullptr, false, 0, {20, 70, 120}, false},
        {"a priority step is a fifth of the range", 10, {{100, 2}, {200, 1}, {300, 1}}, nullptr, false, 0,
         {40, 70, 120}, false},
        {"a slower gateway of better priority", 10, {{100, 3}, {150, 1}, {300, 1}}, nullptr, false, 1, {60, 45, 120},
         false},
        {"equal times and priorities: the earlier wins", 10, {{150, 1}, {150, 1}}, nullptr, false, 0, {20, 20},
         false},
        {"equal weights: the last connected wins", 10, {{150, 1}, {150, 1}}, "gw1.test", false, 1, {20, 18}, false},
        {"the last connected without a tie gets nothing", 10, {{100, 1}, {300, 1}}, "gw1.test", false, 0, {20, 120},
         false},
        {"after a resume the last connected is lowered by 2 once", 10, {{100, 1}, {300, 1}}, "gw1.test", true, 0,
         {20, 118}, false},
        {"after a resume the last connected wins a near tie", 10, {{100, 1}, {101, 1}, {300, 1}}, "gw1.test", true,
         1, {20, 18, 120}, false},
        {"resumed but the last connected was not weighed", 10, {{100, 1}, {kNone, 1}}, "gw1.test", true, 0,
         {20, kUnset}, true},
        {"priority 4 loses against priority 3", 10, {{100, 4}, {300, 3}}, nullptr, false, 1, {180, 160}, false},
        {"priority 4, resumed last connected, still loses", 10, {{100, 4}, {300, 3}}, "gw0.test", true, 1,
         {178, 160}, false},
        {"priority 5 alone is chosen", 10, {{100, 5}}, nullptr, false, 0, {200}, false},
        {"4,999 ms is within cutoff 5", 5, {{5000, 1}, {4999, 4}}, nullptr, false, 1, {kUnset, 180}, false},
        {"without the cutoff 5,000 ms wins on priority", 0, {{5000, 1}, {4999, 4}}, nullptr, false, 0, {120, 180},
         false},
        {"all beyond the cutoff: the fastest", 5, {{6000, 1}, {5500, 3}, {7000, 1}}, nullptr, false, 1,
         {kUnset, kUnset, kUnset}, false},
        {"no cutoff weighs slow gateways", 0, {{20000, 1}, {30000, 1}}, nullptr, false, 0, {20, 120}, false},
        {"nothing measured", 10, {{kNone, 1}, {kNone, 1}}, nullptr, false, -1, {kUnset, kUnset}, false},
        {"manual-only and region-excluded gateways are never chosen", 10,
         {{50, 0, true}, {60, -2}, {300, 1}, {400, 0}}, nullptr, false, 2, {kUnset, kUnset, 20, 100}, false},
        {"only unselectable gateways answered", 10, {{50, 0, true}, {60, -2}}, nullptr, false, -1,
         {kUnset, kUnset}, false},
        {"times of 0: the first selectable one", 10, {{0, 0, true}, {0, -2}, {0, 2}, {0, 1}}, nullptr, false, 2,
         {kUnset, kUnset, kUnset, kUnset}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_cutoff(c.cutoff);
        // Set anew for every case, because a pass reads this state and may clear the resume flag.
        kov_set_last_connected_gateway(c.last_connected ? c.last_connected : "");
        g_bJustResumed = c.just_resumed;
        CKovGatewayList list(&service_);
        fill(list, c.gateways);
        kovtest::LogCapture log;
        EXPECT_EQ(list.PickGatewayBaseOnWeight(), c.chosen);
        std::vector<int> weights;
        for (int i = 0; i < list.GetExternalCount(); ++i)
            weights.push_back(list.GetExternalGateway(i)->m_nSelectionWeight);
        EXPECT_EQ(weights, c.weights);
        EXPECT_EQ(g_bJustResumed.load(), c.resumed_after);
        // A choice is logged in one of two wordings: the weighted search names its index, and the
        // search for times of 0 uses the other line. A result of -1 must come with an error.
        if (c.chosen >= 0)
            EXPECT_TRUE(log.contains("KOV_NEW_GATEWAY_SELECTOR, chose prefered gateway index =" +
                                     std::to_string(c.chosen)) ||
                        log.contains("art = 0, return gateway " + std::to_string(c.chosen)));
        else
            EXPECT_TRUE(log.contains("number of successfully returned gateways is 0", KOV_LEVEL_ERROR));
    }
}

// When every answer took 0 ms the first selectable gateway is taken, and
// each one passed over is named with its reason, in that search's words.
TEST_F(GatewaySelection, AFirstGoodOneNamesTheGatewaysItPassesOver) {
    use_cutoff(10);
    CKovGatewayList list(&service_);
    // One gateway for each reason to be passed over, then a usable one. Its priority 3 does not
    // count against it, as this search takes the first that fits.
    fill(list, {{kNone, 1}, {0, 0, true}, {0, -2}, {0, 3}});
    kovtest::LogCapture log;
    EXPECT_EQ(list.PickGatewayBaseOnWeight(), 3);
    const std::vector<std::string> want = {
        "art = 0, ignore gateway gw0.test, duration time is 0xFFFFFFFF\n",
        "art = 0, ignore gateway gw1.test, it is manual selectable and priority is 0\n",
        "art = 0, REGION-PRIO, ignore gateway gw2.test, it is not selectable for this region\n",
        "art = 0, REGION-PRIO, gateway gw3.test get priority 3 for region\n",
        "art = 0, return gateway 3\n",
    };
    std::vector<std::string> said;
    // Keeps the lines of this search alone, so other log output cannot break the exact comparison
    // of text and order.
    for (const std::string& message : log.messages())
        if (message.rfind("art = 0, ", 0) == 0)
            said.push_back(message);
    EXPECT_EQ(said, want);
}

// Priority -2 alone is refused here. -1 is still selectable, so the rule is not a test for
// negative numbers.
TEST_F(GatewaySelection, RegionRuleAndItsLog) {
    CKovGateway gateway(&service_, "gw.test");
    const struct {
        int priority;
        bool selectable;
    } cases[] = {{-2, false}, {-1, true}, {0, true}, {1, true}, {5, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.priority);
        gateway.m_nPriority = c.priority;
        kovtest::LogCapture log;
        EXPECT_EQ(gateway.IsGatewaySelectableBaseOnRegion(), c.selectable);
        EXPECT_TRUE(log.contains("gateway gw.test priority is " + std::to_string(c.priority), KOV_LEVEL_DUMP));
    }
}

// An overlong host is cut to its first 511 characters, not refused.
TEST_F(GatewaySelection, LastConnectedHostIsBounded) {
    const std::string longHost(700, 'h');
    kov_set_last_connected_gateway(longHost.c_str());
    EXPECT_EQ(std::string(kov_last_connected_gateway().c_str()), longHost.substr(0, 511));
}

}  // namespace
