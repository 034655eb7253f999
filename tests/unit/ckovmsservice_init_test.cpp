// The settings the service reads at start, with their defaults, ranges and
// comparisons, and the rest of Init's effects.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>

#include "CAgentRegConf.h"
#include "CKovRegKey.h"
#include "log_capture.h"
#include "service_test_support.h"

namespace {

using kovtest::TestService;
using Settings = CKovMSService::InitSettings;

// One setting with its stored text and expected result. The reader returns int for every field,
// which lets flags, numbers and enumerations share one table.
struct Case {
    const char* key;
    std::optional<std::string> value;  // nullopt: absent
    std::function<int(const Settings&)> read;
    int expected;
};

// These readers each pick one field for the table. A flag becomes 0 or 1 on the way to int.
int portal(const Settings& s) { return s.portalTimeout; }
int connect(const Settings& s) { return s.connectTimeout; }
int receive(const Settings& s) { return s.receiveTimeout; }
int ipv6(const Settings& s) { return s.preferIpv6; }
int proxy(const Settings& s) { return s.useProxy; }
int serviceOnly(const Settings& s) { return s.serviceOnly; }
int headless(const Settings& s) { return s.headless; }
int onDemand(const Settings& s) { return s.onDemand; }
int sso(const Settings& s) { return s.ssoForceDisabled; }
int kerberos(const Settings& s) { return s.stopOnKerberosFail; }
int split(const Settings& s) { return s.splitTunnelOption; }
int enforcement(const Settings& s) { return s.trafficEnforcement; }
int authApi(const Settings& s) { return s.rsaAuthApi; }

// The keys do not share one comparison, so the same text can act differently. "No" leaves
// ipv6-preferred on, because only the exact "no" turns it off, but it switches use-proxy off.
// "YES" sets service-only and yet not on-demand. A change to a common helper would therefore break
// some of these rows.
const Case kCases[] = {
    // Time-outs: default when absent or empty, 1 to 600 kept, else default.
    {"portal-timeout", std::nullopt, portal, 5},
    {"portal-timeout", "", portal, 5},
    {"portal-timeout", "0", portal, 5},
    {"portal-timeout", "1", portal, 1},
    {"portal-timeout", "600", portal, 600},
    {"portal-timeout", "601", portal, 5},
    {"portal-timeout", "abc", portal, 5},
    {"portal-timeout", "No", portal, 5},
    {"connect-timeout", "601", connect, 5},
    {"connect-timeout", "600", connect, 600},
    {"receive-timeout", std::nullopt, receive, 30},
    {"receive-timeout", "0", receive, 30},
    {"receive-timeout", "abc", receive, 30},
    {"receive-timeout", "600", receive, 600},
    // ipv6-preferred: true unless exactly "no" (seven-byte read).
    {"ipv6-preferred", std::nullopt, ipv6, 1},
    {"ipv6-preferred", "", ipv6, 1},
    {"ipv6-preferred", "No", ipv6, 1},
    {"ipv6-preferred", "NO", ipv6, 1},
    {"ipv6-preferred", "no", ipv6, 0},
    {"ipv6-preferred", "0", ipv6, 1},
    // use-proxy: false for "false" or "no" in any case.
    {"use-proxy", std::nullopt, proxy, 1},
    {"use-proxy", "", proxy, 1},
    {"use-proxy", "No", proxy, 0},
    {"use-proxy", "NO", proxy, 0},
    {"use-proxy", "FALSE", proxy, 0},
    {"use-proxy", "0", proxy, 1},
    {"use-proxy", "abc", proxy, 1},
    // Case-insensitive "yes".
    {"service-only", std::nullopt, serviceOnly, 0},
    {"service-only", "YES", serviceOnly, 1},
    {"service-only", "No", serviceOnly, 0},
    {"head-less", "Yes", headless, 1},
    {"head-less", "0", headless, 0},
    {"auth-api", "TRUE", authApi, 1},
    {"auth-api", "NO", authApi, 0},
    // Exact "yes".
    {"on-demand", std::nullopt, onDemand, 0},
    {"on-demand", "yes", onDemand, 1},
    {"on-demand", "YES", onDemand, 0},
    {"force-sso-disable", "yes", sso, 1},
    {"force-sso-disable", "Yes", sso, 0},
    // Exact "no".
    {"krb-auth-fail-fallback", "no", kerberos, 1},
    {"krb-auth-fail-fallback", "NO", kerberos, 0},
    {"krb-auth-fail-fallback", std::nullopt, kerberos, 0},
    // Decimal and enumerations.
    {"split-tunnel-option", std::nullopt, split, 0},
    {"split-tunnel-option", "600", split, 600},
    {"split-tunnel-option", "abc", split, 0},
    {"traffic-enforcement", "all", enforcement, 3},
    {"traffic-enforcement", "tcp-udp", enforcement, 2},
    {"traffic-enforcement", "tcp-udp-with-tunnel-address-type", enforcement, 1},
    {"traffic-enforcement", "ALL", enforcement, 0},
    {"traffic-enforcement", "no", enforcement, 0},
};

TEST(ServiceInitSettings, TableOfValues) {
    for (const Case& c : kCases) {
        // A new state directory for each row keeps the value of one row from reaching the next,
        // which matters most for the rows that expect an absent key.
        kovtest::ServiceStateDir dir;
        // An absent value writes nothing at all, which keeps it distinct from the rows that store
        // an empty text.
        if (c.value)
            kovtest::put_setting("Settings", c.key, *c.value);
        TestService service;
        service.ReadInitSettings();
        EXPECT_EQ(c.read(service.GetInitSettings()), c.expected)
            << c.key << " = " << (c.value ? "\"" + *c.value + "\"" : std::string("absent"));
    }
}

// The flag the pre-logins stop by follows the setting from the start, not
// only once a portal configuration has set it.
TEST(ServiceInitSettings, KerberosStopReachesThePreLogins) {
    // The setting and the flag run in opposite directions: "no" to the fallback means that a
    // Kerberos failure stops the pre-login, so the flag is 1.
    for (const auto& [value, expected] : {std::pair<const char*, int>{"no", 1}, {"yes", 0}}) {
        kovtest::ServiceStateDir dir;
        kovtest::put_setting("Settings", "krb-auth-fail-fallback", value);
        TestService service;
        service.ReadInitSettings();
        EXPECT_EQ(service.m_portalSettings.m_stopOnKerberosFail, expected) << value;
    }
}

// 601 is the first value above the range. The message has to name both the rejected value and the
// default that takes its place.
TEST(ServiceInitSettings, OutOfRangeTimeoutIsLogged) {
    kovtest::ServiceStateDir dir;
    kovtest::put_setting("Settings", "portal-timeout", "601");
    // Must exist before the settings are read, since the message is written during that call.
    kovtest::LogCapture log(5);
    TestService service;
    service.ReadInitSettings();
    EXPECT_TRUE(log.contains(
        "Portal connect timeout(601s) is outside allowed range (1-600 sec), reset back to default: 5s\n"));
}

// Either key is enough to require FIPS mode, and each block has its own state directory so that
// the keys cannot mix.
TEST(ServiceInitSettings, FipsModeFromEitherSetting) {
    {
        kovtest::ServiceStateDir dir;
        // This key accepts a text that merely begins with "yes". The self-test result is then set
        // to "unknown", so that an earlier result does not stand.
        kovtest::put_setting("Settings", "fips-cc-mode-enabled", "yesplease");
        TestService service;
        service.ReadInitSettings();
        EXPECT_TRUE(service.GetInitSettings().fipsModeRequired);
        EXPECT_EQ(kovtest::get_setting("Settings", "fips-cc-mode-qvs-selftest-result"), "unknown");
    }
    {
        kovtest::ServiceStateDir dir;
        // The second key is matched without regard to case, and its effect is stored under the
        // first key as a plain "yes".
        kovtest::put_setting("Settings", "enable-fips-cc-mode", "YES");
        TestService service;
        service.ReadInitSettings();
        EXPECT_TRUE(service.GetInitSettings().fipsModeRequired);
        EXPECT_EQ(kovtest::get_setting("Settings", "fips-cc-mode-enabled"), "yes");
    }
    {
        kovtest::ServiceStateDir dir;
        TestService service;
        service.ReadInitSettings();
        EXPECT_FALSE(service.GetInitSettings().fipsModeRequired);
        // When FIPS mode is not required, no self-test result is written.
        EXPECT_EQ(kovtest::get_setting("Settings", "fips-cc-mode-qvs-selftest-result"), "");
    }
}

TEST(ServiceInitSettings, SixtyFourBitTimesAndTexts) {
    kovtest::ServiceStateDir dir;
    // 4102444800 is above 2147483647, the largest signed 32-bit value, so the time survives only
    // if it is read and kept in 64 bits.
    kovtest::put_setting("KovQvS", "LastHipSendTime", "4102444800");
    kovtest::put_setting("KovQvS", "PreferredIP", "10.1.2.3");
    kovtest::put_setting("Settings", "os-type", "Windows");
    TestService service;
    service.ReadInitSettings();
    EXPECT_EQ(service.m_hipState.LastSendTime(), 4102444800LL);
    // No logout time was stored here, and an absent one reads as 0.
    EXPECT_EQ(service.GetInitSettings().lastLogoutTime, 0);
    EXPECT_STREQ(service.GetPreferredIP().c_str(), "10.1.2.3");
    EXPECT_STREQ(service.GetPredefinedOsType().c_str(), "Windows");
}

// The address is made once and must agree in three places: the six raw bytes in the settings, the
// bytes in the device object and the text form.
TEST(ServiceInit, PseudoMacIsStoredBinaryAndFormatted) {
    kovtest::ServiceStateDir dir;
    TestService service;
    service.CreatePseudoMacAddress();
    std::string stored;
    CKovRegKey qvs("KovQvS", 1);
    ASSERT_EQ(qvs.GetRegBinary("mac-addr", stored), 0);
    // Ends the test on another size, because the comparison below reads six bytes.
    ASSERT_EQ(stored.size(), 6u);
    EXPECT_EQ(0, memcmp(stored.data(), service.m_device.GetMacBytes(), 6));
    // No byte of the generated address may be 255.
    for (unsigned char byte : stored)
        EXPECT_LT(byte, 255);
    // Six pairs of digits, five hyphens and the end mark take 12 + 5 + 1 = 18 bytes.
    char text[18];
    const unsigned char* mac = service.m_device.GetMacBytes();
    snprintf(text, sizeof text, "%02x-%02x-%02x-%02x-%02x-%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    EXPECT_STREQ(service.m_device.GetMacText().c_str(), text);
}

// Follows a service through its whole life. The host id is a placeholder until Init replaces it,
// and the pointers checked after Init are the ones later calls rely on.
TEST(ServiceInit, InitCreatesEventsAndObjectsAndStops) {
    kovtest::ServiceStateDir dir;
    kovtest::LogCapture log(5);
    auto* service = new CKovMSServiceWin10();
    EXPECT_STREQ(service->m_device.GetHostId().c_str(), "invalid-host-id");
    EXPECT_TRUE(service->GetState().IsEmpty());
    ASSERT_EQ(service->Init(), 0);
    EXPECT_NE(service->m_hThreadsQuitEvent, nullptr);
    // The two events start in opposite states: the wake-up event is already set, while the
    // discovery event waits to be signalled.
    EXPECT_TRUE(service->m_hModernStandbyWakeup->is_set());
    EXPECT_FALSE(service->m_hNetworkDiscoverEvent->is_set());
    ASSERT_NE(service->GetAgentRegConf(), nullptr);
    ASSERT_NE(service->GetGatewayList(), nullptr);
    // The host id is a decimal text kept as the device id.
    CString hostId = service->m_device.GetHostId();
    EXPECT_NE(hostId, "invalid-host-id");
    // The id is also written to the settings under "DeviceID", and both copies must be the same.
    EXPECT_EQ(kovtest::get_setting("KovQvS", "DeviceID"), hostId.c_str());
    EXPECT_EQ(std::string(hostId.c_str()).find_first_not_of("0123456789"), std::string::npos);
    EXPECT_TRUE(log.contains("Event log thread started\n"));
    // The service is stopped before it is deleted. The log is read only after both, when its last
    // line has been written.
    service->StopServer();
    delete service;
    EXPECT_NE(kovtest::read_file(dir.file("kov_qv_event.log")).find("Tavro service stopped.\n"),
              std::string::npos);
}

TEST(ServiceInit, ConnectMethodAndSmallRules) {
    kovtest::ServiceStateDir dir;
    TestService service;
    // "user-logon" is the default when nothing has been configured. Once on-demand is chosen,
    // OverrideConnectMethod leaves it in place.
    EXPECT_STREQ(service.GetConnectMethod(), "user-logon");
    service.SetOnDemand(true);
    EXPECT_STREQ(service.GetConnectMethod(), "on-demand");
    service.OverrideConnectMethod();
    EXPECT_STREQ(service.GetConnectMethod(), "on-demand");
    // A cookie counts as empty when it is null, has no characters or is exactly "empty". The match
    // respects case, so "Empty" is taken as a real cookie.
    EXPECT_TRUE(CKovMSService::IsAuthCookieEmpty("empty"));
    EXPECT_TRUE(CKovMSService::IsAuthCookieEmpty(""));
    EXPECT_TRUE(CKovMSService::IsAuthCookieEmpty(nullptr));
    EXPECT_FALSE(CKovMSService::IsAuthCookieEmpty("Empty"));
    std::string longName(1000, 'u');
    service.SetPreUsername(longName.c_str());
    // A longer name is cut rather than refused: of the 1000 characters given, 767 are kept.
    EXPECT_EQ(strlen(service.m_user.GetPreUsername()), 767u);
    EXPECT_STREQ(service.GetDefaultBrowser(true).c_str(), "1");
    EXPECT_STREQ(service.GetDefaultBrowser(false).c_str(), "0");
    // Released by hand, because this test has no fixture to do it in a TearDown.
    CControlManager::ReleaseInstance();
}

// The installation's pre-logon value is a number: the log says whether it
// enables pre-logon, not the raw text.
TEST(ServiceInit, CheckPrelogonLogsWhetherPrelogonIsEnabled) {
    struct Case {
        std::optional<std::string> value;  // nullopt: absent
        const char* enabled;
    } cases[] = {{"1", "yes"}, {"0", "no"}, {"", "no"}, {std::nullopt, "no"}, {"2", "yes"}, {"no", "no"}};
    for (const Case& c : cases) {
        kovtest::ServiceStateDir dir;
        // Set for every row, since the expected log line names the portal next to the pre-logon
        // answer.
        kovtest::put_setting("KovSetup", "Portal", "portal.example");
        if (c.value)
            kovtest::put_setting("KovSetup", "Prelogon", *c.value);
        TestService service;
        kovtest::LogCapture log(5);
        service.CheckPrelogon();
        EXPECT_TRUE(log.contains(std::string("CheckPrelogon: Portal is portal.example, PrelogonEnabled is ") +
                                 c.enabled + "\n"))
            << (c.value ? *c.value : "absent");
    }
}

TEST(ServiceInit, StateKeepsAtMost127Characters) {
    kovtest::ServiceStateDir dir;
    TestService service;
    // A null state is accepted and reported as success.
    EXPECT_EQ(service.SetState(nullptr), 0);
    std::string text(200, 's');
    service.SetState(text.c_str());
    // Of the 200 characters given, the first 127 or fewer can be held; a longer state is shortened
    // without an error.
    EXPECT_EQ(service.GetState().GetLength(), 127);
}

}  // namespace
