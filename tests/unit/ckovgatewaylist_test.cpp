// The gateway list: built from portal configurations, looked up by the
// agent's gateway text, disconnected and logged out (with the retry of an
// unfinished logout), copied for the HIP report thread and rebuilt while a
// tunnel runs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "service/win10/CControlManagerWin10.h"
#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "config/CKovPortalCfg.h"
#include "kov_util.h"
#include "log_capture.h"
#include "service_test_support.h"

namespace {

// A gateway whose logout succeeds or not as scripted, and which records
// the requests it would have sent.
class ScriptedGateway : public CKovGateway {
public:
    ScriptedGateway(CKovMSService* service, const char* host, bool logout_works = true)
        : CKovGateway(service, host), logout_works(logout_works) {}
    // A failed logout leaves m_bLoggedIn at 1. Disconnect returns nothing, so this flag is the
    // trace the failure leaves in the gateway.
    int Logout(const char* reason) override {
        logouts.push_back(reason ? reason : "(null)");
        if (!logout_works)
            return -1;
        m_bLoggedIn = 0;
        return 0;
    }
    // Logs out only when asked to and when logged in. A null reason is recorded as "(null)" but
    // passed on to Logout as an empty text, so the two records can differ for one call.
    void Disconnect(int logout, const char* reason) override {
        disconnects.push_back(reason ? reason : "(null)");
        if (logout && m_bLoggedIn)
            Logout(reason ? reason : "");
    }
    // Keeps the message alone. It must not be null, since it is turned into a std::string
    // unchecked.
    void ShowGatewayErrorOnClient(const char* message, int, const char*) override { shown.push_back(message); }
    bool logout_works;
    std::vector<std::string> logouts, disconnects, shown;
};

std::string config_with_priorities(const std::vector<int>& priorities) {
    std::string xml = "<policy><agent-ui/><gateways><external><list>";
    for (size_t i = 0; i < priorities.size(); ++i)
        xml += "<entry name=\"192.0.2." + std::to_string(i + 1) + "\"><description>Gateway " + std::to_string(i + 1) +
               "</description><priority>" + std::to_string(priorities[i]) + "</priority></entry>";
    return xml + "</list></external></gateways></policy>";
}

// Uses EXPECT, because ASSERT cannot be used in a function that returns a value. The object is
// therefore returned even when parsing failed, with the test already marked as failed.
std::unique_ptr<CKovPortalCfg> parsed(const std::string& xml) {
    auto cfg = std::make_unique<CKovPortalCfg>();
    EXPECT_EQ(cfg->ParseConfig(xml.c_str(), ""), 0);
    return cfg;
}

// The directory is declared before the service, so it is created first and removed last.
class GatewayList : public ::testing::Test {
protected:
    kovtest::ServiceStateDir dir_;
    kovtest::TestService service_;
};

// The two manual-only answers differ for priorities below 0. With {-2, 0} nothing is above 0, so
// the flag is set, but -2 is not 0, so IsAllExternalManualOnly says no.
TEST_F(GatewayList, ParseCfgBuildsTheExternalGatewaysAndTheManualOnlyFlag) {
    const struct {
        const char* name;
        std::vector<int> priorities;
        bool manual_only;      // the flag: no priority above 0
        bool all_priority_0;  // IsAllExternalManualOnly
    } cases[] = {
        {"one selectable among manual ones", {0, 0, 2}, false, false},
        {"all manual", {0, 0, 0}, true, true},
        {"region-excluded and manual gateways", {-2, 0}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new list per case, because the flag can outlive a parse, as the next test shows.
        CKovGatewayList list(&service_);
        auto cfg = parsed(config_with_priorities(c.priorities));
        // Starts after the XML was parsed, so the message checked below comes from the list's own
        // ParseCfg.
        kovtest::LogCapture log(5);
        ASSERT_EQ(list.ParseCfg(cfg.get()), 0);
        ASSERT_EQ(list.GetExternalCount(), static_cast<int>(c.priorities.size()));
        for (size_t i = 0; i < c.priorities.size(); ++i) {
            EXPECT_EQ(list.GetExternalGateway(static_cast<int>(i))->m_nPriority, c.priorities[i]);
            EXPECT_EQ(list.GetExternalGateway(static_cast<int>(i))->m_host, &service_);
        }
        EXPECT_STREQ(list.GetExternalGateway(0)->m_szDescription, "Gateway 1");
        EXPECT_EQ(list.m_bAllExternalManualOnly, c.manual_only);
        EXPECT_EQ(list.IsAllExternalManualOnly(), c.all_priority_0);
        EXPECT_EQ(log.contains("All external gateways are manual only\n"), c.manual_only);
        // Parsing fills the external gateways but measures none, so the sorted list stays empty.
        EXPECT_EQ(list.GetSortedCount(), 0);
    }
}

// The first parse sets the flag with a single manual gateway. The second empties the list yet
// leaves the flag set and logs the message again, and IsAllExternalManualOnly holds for the empty
// list too.
TEST_F(GatewayList, AConfigurationWithoutExternalGatewaysKeepsTheManualOnlyFlag) {
    CKovGatewayList list(&service_);
    auto manual = parsed(config_with_priorities({0}));
    ASSERT_EQ(list.ParseCfg(manual.get()), 0);
    ASSERT_TRUE(list.m_bAllExternalManualOnly);
    auto none = parsed("<policy><agent-ui/><gateways></gateways></policy>");
    // Opened after the first parse, so a message found here belongs to the second.
    kovtest::LogCapture log(5);
    EXPECT_EQ(list.ParseCfg(none.get()), 0);
    EXPECT_EQ(list.GetExternalCount(), 0);
    EXPECT_TRUE(list.m_bAllExternalManualOnly);
    EXPECT_TRUE(log.contains("All external gateways are manual only\n"));
    EXPECT_TRUE(list.IsAllExternalManualOnly());

    kovtest::LogCapture errors(5);
    // A null configuration is refused with -1 and a logged assertion.
    EXPECT_EQ(list.ParseCfg(nullptr), -1);
    EXPECT_TRUE(errors.contains("pCfg assertion failed", 2));
}

// The hosts are chosen so that a loose comparison would pick the wrong gateway. The list takes
// over the gateways added to it, so the test does not delete them.
TEST_F(GatewayList, ExternalGatewayLookupByDescriptionHostPortOrIpv6) {
    CKovGatewayList list(&service_);
    auto* ported = new ScriptedGateway(&service_, "gw.example.test");
    ported->m_nPort = 4443;
    kov_strlcpy(ported->m_szDescription, "Frankfurt", sizeof ported->m_szDescription);
    // Extends the host of the first gateway. A prefix match would return the first one for
    // "gw.example.test.eu", and one of the two for the cut-off names that must find nothing.
    auto* longer = new ScriptedGateway(&service_, "gw.example.test.eu");
    longer->m_nPort = 443;
    auto* unresolved = new ScriptedGateway(&service_, "other.example.test");  // port 0
    // An IPv6 text has colons of its own, so the lookup must find it whole and not take its end
    // for a port.
    kov_strlcpy(unresolved->m_szRemoteHostV6, "2001:db8::7", sizeof unresolved->m_szRemoteHostV6);
    list.AddExternalGateway(ported);
    list.AddExternalGateway(longer);
    list.AddExternalGateway(unresolved);

    const struct {
        const char* text;
        CKovGateway* expected;
    } cases[] = {
        {"Frankfurt", ported},
        {"gw.example.test", ported},
        {"gw.example.test:4443", ported},
        {"gw.example.tes", nullptr},
        {"gw.example.test.eu", longer},
        {"gw.example.test.e", nullptr},
        {"other.example.test", unresolved},
        {"other.example.test:0", unresolved},
        {"2001:db8::7", unresolved},
        {"", nullptr},
        {"nowhere.example.test", nullptr},
    };
    // An empty text must give null, although some gateways here have an empty description or IPv6
    // field.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(list.GetExternalGatewayItemByIP(c.text), c.expected);
    }
    kovtest::LogCapture log(5);
    // Null gives the same result as an unknown text, but is also logged as a wrong parameter.
    EXPECT_EQ(list.GetExternalGatewayItemByIP(nullptr), nullptr);
    EXPECT_TRUE(log.contains("Incorrect parameter of GetExternalGatewayItemByIP\n", 2));
    CKovGatewayList empty(&service_);
    EXPECT_EQ(empty.GetExternalGatewayItemByIP("gw.example.test"), nullptr);
}

// Follows the old gateway through three stages: kept after a failed logout, dropped when a later
// gateway logs out cleanly, then kept again and logged out by the retry.
TEST_F(GatewayList, AnUnfinishedLogoutIsRetriedOnceByTheNextLogoutOfAllGateways) {
    CKovGatewayList list(&service_);
    auto* stuck = new ScriptedGateway(&service_, "stuck.example.test", false);
    stuck->m_bLoggedIn = 1;
    auto* next = new ScriptedGateway(&service_, "next.example.test");
    list.AddExternalGateway(stuck);
    list.AddExternalGateway(next);
    list.m_pBestGateway = stuck;
    stuck->m_bBestGateway = 1;
    const int serial = service_.GetNetworkDiscoverSN();

    // The scripted logout fails, so the gateway is no longer the best one but is remembered in
    // m_pOldGateway.
    list.Disconnect(1, "user request");
    EXPECT_EQ(list.m_pBestGateway, nullptr);
    EXPECT_EQ(stuck->m_bBestGateway, 0);
    EXPECT_EQ(list.m_pOldGateway, stuck);
    EXPECT_EQ(stuck->disconnects, std::vector<std::string>{"user request"});
    EXPECT_TRUE(stuck->shown.empty()) << "only an idle timeout tells the user";
    EXPECT_GT(service_.GetNetworkDiscoverSN(), serial);

    // A later best gateway that logs out cleanly clears the old one.
    next->m_bLoggedIn = 1;
    list.m_pBestGateway = next;
    // This reason is the one that brings up a message for the user; "user request" above showed
    // none.
    list.Disconnect(1, "VPN idle timeout");
    EXPECT_EQ(list.m_pOldGateway, nullptr);
    EXPECT_EQ(next->shown, std::vector<std::string>{"Your Tavro session has ended due to inactivity."});

    // The old gateway is logged out once more by LogoutGateways.
    list.m_pBestGateway = stuck;
    // The failed logout left m_bLoggedIn at 1, so this disconnect tries again, fails again and
    // makes the gateway the old one once more.
    list.Disconnect(1, nullptr);
    ASSERT_EQ(list.m_pOldGateway, stuck);
    stuck->logout_works = true;
    // Drops the earlier attempts, so that the vector below holds only what LogoutGateways does.
    stuck->logouts.clear();
    kovtest::LogCapture log(5);
    list.LogoutGateways("switching");
    // The retry carries its own reason, not the "switching" passed to LogoutGateways.
    EXPECT_EQ(stuck->logouts, std::vector<std::string>{"Logout retry"});
    EXPECT_EQ(list.m_pOldGateway, nullptr);
    EXPECT_TRUE(log.contains("Logging out old gateway stuck.example.test\n"));
    EXPECT_TRUE(log.contains("Logging out gateway over\n"));
}

// The best gateway is external although the network is internal, so one call has to cover both the
// disconnect and the loop over the internal gateways.
TEST_F(GatewayList, LogoutGatewaysDisconnectsTheBestAndLogsOutVerifiedInternalGateways) {
    CKovGatewayList list(&service_);
    auto* best = new ScriptedGateway(&service_, "best.example.test");
    best->m_bLoggedIn = 1;
    // Its logout is scripted to fail, which gives the error line checked below.
    auto* verified = new ScriptedGateway(&service_, "in1.example.test", false);
    // Both certificate flags are set here. The other internal gateway has neither and must not be
    // sent a logout.
    verified->m_nCertFlags = KOV_GW_CERT_CHAIN_VERIFIED | KOV_GW_CERT_NAME_MATCHES;
    auto* unverified = new ScriptedGateway(&service_, "in2.example.test");
    list.AddExternalGateway(best);
    list.AddInternalGateway(verified);
    list.AddInternalGateway(unverified);
    list.m_pBestGateway = best;
    list.SetNetworkType(KOV_NETWORK_INTERNAL);
    kovtest::LogCapture log(5);
    list.LogoutGateways("bye");
    // The best gateway is disconnected with an empty reason; "bye" reaches only the internal
    // gateway.
    EXPECT_EQ(best->disconnects, std::vector<std::string>{""});
    EXPECT_EQ(best->m_bLoggedIn, 0);
    EXPECT_EQ(list.m_pBestGateway, nullptr);
    EXPECT_EQ(verified->logouts, std::vector<std::string>{"bye"});
    EXPECT_TRUE(unverified->logouts.empty());
    EXPECT_TRUE(log.contains("Failed to logout gateway 0, in1.example.test\n", 2));
    EXPECT_TRUE(log.contains("Logging out gateway over\n")) << "a failure does not stop the loop";
}

// The source's pointers lead to its own gateways, so the copy has to point to its own gateway at
// the same position instead. Deleting the source at the end shows that nothing is shared.
TEST_F(GatewayList, CopyFromMakesASnapshotThatOutlivesTheSource) {
    auto source = std::make_unique<CKovGatewayList>(&service_);
    auto cfg = parsed(config_with_priorities({1, 2, 3}));
    ASSERT_EQ(source->ParseCfg(cfg.get()), 0);
    source->AddInternalGateway(new CKovGateway(&service_, "internal.example.test"));
    CKovGateway* best = source->GetExternalGateway(1);
    CKovGateway* old = source->GetExternalGateway(2);
    source->m_pBestGateway = best;
    best->m_bBestGateway = 1;
    source->m_pOldGateway = old;
    // The sorted order is 2, 0, unlike the order of the list, so a copy that merely repeated the
    // list order would be noticed.
    ASSERT_TRUE(source->AppendSorted(old));
    ASSERT_TRUE(source->AppendSorted(source->GetExternalGateway(0)));
    EXPECT_FALSE(source->AppendSorted(source->GetInternalGateway(0))) << "only external gateways are measured";
    source->SetNetworkType(KOV_NETWORK_INTERNAL);
    source->m_bInvalidFormat = true;
    // Set to true so that the false found in the copy proves that the flag was left out.
    source->m_bAllExternalManualOnly = true;

    CKovGatewayList copy(&service_);
    copy.CopyFrom(*source);
    ASSERT_EQ(copy.GetExternalCount(), 3);
    ASSERT_EQ(copy.GetInternalCount(), 1);
    EXPECT_EQ(copy.GetNetworkType(), KOV_NETWORK_INTERNAL);
    EXPECT_TRUE(copy.m_bInvalidFormat);
    EXPECT_FALSE(copy.m_bAllExternalManualOnly) << "the manual-only flag is not part of the snapshot";
    EXPECT_TRUE(copy.m_strUserName.IsEmpty());
    EXPECT_EQ(copy.m_pBestGateway, copy.GetExternalGateway(1));
    EXPECT_EQ(copy.m_pBestGateway->m_bBestGateway, 1);
    EXPECT_EQ(copy.m_pOldGateway, copy.GetExternalGateway(2));
    ASSERT_EQ(copy.GetSortedCount(), 2);
    // Sorted entries lead to the copy's own gateways, in the measured order.
    EXPECT_EQ(copy.GetSortedGateway(0), copy.GetExternalGateway(2));
    EXPECT_EQ(copy.GetSortedGateway(1), copy.GetExternalGateway(0));
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(copy.GetExternalGateway(i), source->GetExternalGateway(i));

    source.reset();  // the copy's texts are its own
    EXPECT_STREQ(copy.GetExternalGateway(1)->GetHost(), "192.0.2.2");
    EXPECT_STREQ(copy.GetExternalGateway(1)->m_szDescription, "Gateway 2");
    EXPECT_STREQ(copy.GetInternalGateway(0)->GetHost(), "internal.example.test");
}

// The list, its best and old pointers and the control manager can all point to the same gateways,
// so clearing has to reset each of them.
TEST_F(GatewayList, ClearForgetsEveryGatewayAndTheNetworkKind) {
    CControlManagerWin10 manager;
    g_controlManager = &manager;
    CKovGatewayList list(&service_);
    auto cfg = parsed(config_with_priorities({1, 2}));
    ASSERT_EQ(list.ParseCfg(cfg.get()), 0);
    list.m_pBestGateway = list.GetExternalGateway(0);
    list.m_pOldGateway = list.GetExternalGateway(1);
    // A pointer held outside the list, which Clear can reach only through g_controlManager.
    manager.m_gateway = list.GetExternalGateway(0);
    list.Clear();
    EXPECT_EQ(list.GetExternalCount(), 0);
    EXPECT_EQ(list.m_pBestGateway, nullptr);
    EXPECT_EQ(list.m_pOldGateway, nullptr);
    EXPECT_EQ(list.GetNetworkType(), KOV_NETWORK_UNKNOWN);
    EXPECT_EQ(manager.m_gateway, nullptr) << "no pointer into a deleted gateway stays";
    // The manager is a local of this test, so the global must not keep its address.
    g_controlManager = nullptr;
}

// The best gateway moves from index 1 to index 0 and gets a new description. Its login and user
// name must move with the host, while the description comes from the new configuration.
TEST_F(GatewayList, ReparseKeepsTheSessionOnTheBestGatewaysNewEntry) {
    CControlManagerWin10 manager;
    g_controlManager = &manager;
    CKovGatewayList list(&service_);
    auto first = parsed(config_with_priorities({1, 2}));
    ASSERT_EQ(list.ParseCfg(first.get()), 0);
    CKovGateway* best = list.GetExternalGateway(1);
    // Stands for the running session: these values are not in any configuration, so they survive
    // only if they are carried over.
    best->m_bLoggedIn = 1;
    kov_strlcpy(best->m_userName, "alice", sizeof best->m_userName);
    list.m_pBestGateway = best;
    manager.m_gateway = best;

    // The new configuration lists the best gateway's host first, under a new
    // description.
    auto second = parsed(
        "<policy><agent-ui/><gateways><external><list>"
        "<entry name=\"192.0.2.2\"><description>Renamed</description><priority>3</priority></entry>"
        "<entry name=\"192.0.2.9\"><description>New</description><priority>1</priority></entry>"
        "</list></external></gateways></policy>");
    kovtest::LogCapture log(5);
    ASSERT_EQ(list.ReparseExtGatewayList(second.get()), 0);
    ASSERT_EQ(list.GetExternalCount(), 2);
    // The new entry is fetched afresh. The pointer taken before the rebuild belongs to the old
    // list and must not be used from here on.
    CKovGateway* restored = list.GetExternalGateway(0);
    EXPECT_EQ(list.m_pBestGateway, restored);
    EXPECT_EQ(manager.m_gateway, restored);
    EXPECT_EQ(restored->m_bBestGateway, 1);
    EXPECT_EQ(restored->m_bLoggedIn, 1);
    EXPECT_STREQ(restored->m_userName, "alice");
    EXPECT_STREQ(restored->m_szDescription, "Renamed");
    EXPECT_STREQ(restored->GetHost(), "192.0.2.2");
    EXPECT_TRUE(log.contains("Restore gateway 192.0.2.2\n"));

    // Without the best gateway in the new list the list forgets it.
    auto third = parsed(config_with_priorities({1}));
    ASSERT_EQ(list.ParseCfg(first.get()), 0);
    list.m_pBestGateway = list.GetExternalGateway(1);
    manager.m_gateway = list.GetExternalGateway(1);
    ASSERT_EQ(list.ReparseExtGatewayList(third.get()), 0);
    EXPECT_EQ(list.m_pBestGateway, nullptr);
    EXPECT_EQ(manager.m_gateway, nullptr);

    kovtest::LogCapture errors(5);
    // The rebuild needs a best gateway to restore. The step before left none, so the call is
    // refused with -1.
    EXPECT_EQ(list.ReparseExtGatewayList(first.get()), -1);
    EXPECT_TRUE(errors.contains("m_pBestGateway assertion failed", 2));
    g_controlManager = nullptr;
}

// The first gateway has rules and the second none. US takes its own rule, 2; FR has no rule and
// falls to Any, 4; the 6 of DE comes out as -2, the value used above for a region-excluded
// gateway.
TEST_F(GatewayList, PrioritiesFollowANewRegionCode) {
    CKovGatewayList list(&service_);
    auto cfg = parsed(
        "<policy><agent-ui/><gateways><external><list>"
        "<entry name=\"192.0.2.1\"><priority>1</priority><priority-rule>"
        "<entry name=\"US\"><priority>2</priority></entry><entry name=\"DE\"><priority>6</priority></entry>"
        "<entry name=\"Any\"><priority>4</priority></entry></priority-rule></entry>"
        "<entry name=\"192.0.2.2\"><priority>3</priority></entry>"
        "</list></external></gateways></policy>");
    ASSERT_EQ(list.ParseCfg(cfg.get()), 0);
    const struct {
        const char* region;
        int first;
        int second;
    } cases[] = {{"US", 2, 3}, {"DE", -2, 3}, {"FR", 4, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.region);
        // The region has to be set before the call, since ReparsePriority is given only the
        // configuration. The same configuration serves each round, so a result must not depend on
        // the region before it.
        service_.SetRegionCode(c.region);
        list.ReparsePriority(cfg.get());
        EXPECT_EQ(list.GetExternalGateway(0)->m_nPriority, c.first);
        EXPECT_EQ(list.GetExternalGateway(1)->m_nPriority, c.second) << "without rules the priority stays";
    }
}

// The flag sits on the internal gateway alone. An external network must therefore not see it,
// while an unknown one has to look at the internal gateways as well.
TEST_F(GatewayList, InvalidCredentialsAreLookedUpInTheNetworksGateways) {
    CKovGatewayList list(&service_);
    auto* internal = new CKovGateway(&service_, "in.example.test");
    internal->m_bInvalidUserCredential = 1;
    list.AddInternalGateway(internal);
    list.AddExternalGateway(new CKovGateway(&service_, "ext.example.test"));
    const struct {
        int kind;
        bool expected;
    } cases[] = {{KOV_NETWORK_EXTERNAL, false}, {KOV_NETWORK_INTERNAL, true}, {KOV_NETWORK_UNKNOWN, true}};
    for (const auto& c : cases) {
        list.SetNetworkType(c.kind);
        EXPECT_EQ(list.HasInvalidUserCredential(), c.expected) << kov_network_kind_text(c.kind);
    }
}

// Both lists are empty. On an external network that counts as success, as there is nobody to fail
// to reach; on an unknown network the call reports failure.
TEST_F(GatewayList, AgentDisableMessageWithoutAGatewayToSendTo) {
    CKovGatewayList list(&service_);
    list.SetNetworkType(KOV_NETWORK_EXTERNAL);
    EXPECT_TRUE(list.SendMessageToGateways("2026/12/14 12:00:00", "comment"));
    list.SetNetworkType(KOV_NETWORK_UNKNOWN);
    EXPECT_FALSE(list.SendMessageToGateways("2026/12/14 12:00:00", "comment"));
}

// Each character of the value becomes one star, up to the next & or the end: the six of "s3cr3t"
// give six stars and the text after them stays. An empty value, or the name without an equals
// sign, leaves the text unchanged.
TEST(MaskAuthCookie, HidesTheValueAndKeepsItsLength) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"user=a&authcookie=s3cr3t&portal=p", "user=a&authcookie=******&portal=p"},
        {"authcookie=abc", "authcookie=***"},
        {"user=a&authcookie=&x=1", "user=a&authcookie=&x=1"},
        {"user=a&authcookie", "user=a&authcookie"},
        {"no cookie here", "no cookie here"},
    };
    for (const auto& c : cases) {
        // The caller owns the result as an array, hence the char[] form. A text without a cookie
        // also comes back as a new buffer, not as null.
        std::unique_ptr<char[]> masked(MaskAuthCookie(c.in));
        ASSERT_NE(masked, nullptr);
        EXPECT_STREQ(masked.get(), c.out);
    }
    // Null in gives null out, so there is nothing to free here.
    EXPECT_EQ(MaskAuthCookie(nullptr), nullptr);
}

}  // namespace
