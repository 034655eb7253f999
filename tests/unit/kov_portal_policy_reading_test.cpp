// The reading of a portal configuration's client policy, without the
// service: configuration texts in, the policy the service applies out.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/CKovPortalCfg.h"
#include "log_capture.h"
#include "portal/kov_portal_policy_reading.h"

namespace {

// A configuration with the root elements and the "agent-config" elements.
std::shared_ptr<CKovPortalCfg> parse(const std::string& root, const std::string& agentConfig = "") {
    // The root elements land directly under "policy" and the others inside "agent-config", so a
    // value placed in the wrong argument is not where the reading looks for it. The password
    // choice and the one gateway are the same for every case.
    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><policy>" + root + "<agent-config>" +
                             agentConfig +
                             "</agent-config><agent-ui><can-save-password>yes</can-save-password></agent-ui>"
                             "<gateways><external><list><entry name=\"gw1.example.test\"><priority>1</priority>"
                             "</entry></list></external></gateways></policy>";
    auto cfg = std::make_shared<CKovPortalCfg>();
    // An ASSERT cannot be used in a function that returns a value, so a failed parse is reported
    // with its text and the object is still returned.
    EXPECT_EQ(cfg->ParseConfig(text.c_str(), "US"), 0) << text;
    return cfg;
}

KovPortalPolicyReading read(const std::string& root, const std::string& agentConfig = "") {
    // The last argument is the awaiting-upgrade state; with true, most values would stay unread
    // and the cases built on this helper would check nothing.
    return kov_read_portal_policy(parse(root, agentConfig), nullptr, false);
}

// The empty optionals let a caller tell "not configured" from a configured value, while the plain
// fields carry a usable default.
TEST(PortalPolicyReading, AbsentValuesTakeTheirDefaults) {
    const KovPortalPolicyReading policy = read("");
    EXPECT_FALSE(policy.awaitingUpgrade);
    EXPECT_FALSE(policy.defaultBrowserNamed);
    EXPECT_FALSE(policy.defaultBrowser.has_value());
    EXPECT_EQ(policy.ssoMode, 1) << "no \"use-sso\" counts as on";
    EXPECT_TRUE(policy.connectMethod.IsEmpty());
    EXPECT_STREQ(policy.portalName.c_str(), "Error no portal name");
    EXPECT_TRUE(policy.agentUserOverrideKey == "4826");
    EXPECT_EQ(policy.hipCheckIntervalMs, 3600000u);
    EXPECT_FALSE(policy.gatewayUserAuthCookie.has_value());
    EXPECT_FALSE(policy.managedStatus.has_value());
    EXPECT_FALSE(policy.portalUserAuthCookie.has_value());
    EXPECT_FALSE(policy.portalPrelogonAuthCookie.has_value());
    // The two rename time-outs do not share a default: -1 for pre-logon, 0 for a user switch.
    EXPECT_EQ(policy.prelogonTunnelRenameTimeout, -1);
    EXPECT_EQ(policy.userSwitchTunnelRenameTimeout, 0);
    EXPECT_TRUE(policy.displayTunnelFallback);
    EXPECT_EQ(policy.preserveTunnelTimeout, 0);
    EXPECT_EQ(policy.canContinueIfCertInvalid, 1);
}

// The three flags are not exclusive. "pre-logon-then-on-demand" sets all of them, even beside a
// "user-logon" method, and "on-demand" set to yes also outweighs that method. Method names are
// matched by exact case, so "Pre-Logon" sets nothing.
TEST(PortalPolicyReading, ConnectMethodCases) {
    struct Case {
        const char* root;
        bool onDemand, prelogonEnabled, prelogonThenOnDemand;
    };
    const Case cases[] = {
        {"", false, false, false},
        {"<connect-method>on-demand</connect-method>", true, false, false},
        {"<connect-method>pre-logon</connect-method>", false, true, false},
        {"<connect-method>user-logon</connect-method>", false, false, false},
        {"<connect-method>Pre-Logon</connect-method>", false, false, false},
        {"<on-demand>yes</on-demand><connect-method>user-logon</connect-method>", true, false, false},
        {"<on-demand>yes</on-demand>", true, false, false},
        {"<pre-logon-then-on-demand>yes</pre-logon-then-on-demand><connect-method>user-logon</connect-method>",
         true, true, true},
        {"<pre-logon-then-on-demand>yes</pre-logon-then-on-demand>", true, true, true},
    };
    for (const Case& c : cases) {
        const KovPortalPolicyReading policy = read(c.root);
        EXPECT_EQ(policy.onDemand, c.onDemand) << c.root;
        EXPECT_EQ(policy.prelogonEnabled, c.prelogonEnabled) << c.root;
        EXPECT_EQ(policy.prelogonThenOnDemand, c.prelogonThenOnDemand) << c.root;
    }
    EXPECT_STREQ(read("<connect-method>pre-logon</connect-method>").connectMethod.c_str(), "pre-logon");
}

// A "use-sso-pin" of yes gives 2 whatever "use-sso" says. Otherwise "use-sso" decides: exactly
// "yes" gives 1, any other text tried gives 0, and a missing element gives 1. So "YES" turns
// sign-on off, though leaving the element out keeps it on.
TEST(PortalPolicyReading, SingleSignOnModeCases) {
    struct Case {
        const char* root;
        const char* agentConfig;
        int ssoMode;
    };
    const Case cases[] = {
        {"", "<use-sso-pin>yes</use-sso-pin>", 2},
        {"<use-sso>no</use-sso>", "<use-sso-pin>yes</use-sso-pin>", 2},
        {"<use-sso>yes</use-sso>", "<use-sso-pin>no</use-sso-pin>", 1},
        {"<use-sso>yes</use-sso>", "", 1},
        {"<use-sso>YES</use-sso>", "", 0},
        {"<use-sso>no</use-sso>", "", 0},
        {"", "<use-sso-pin>no</use-sso-pin>", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read(c.root, c.agentConfig).ssoMode, c.ssoMode) << c.root << c.agentConfig;
}

TEST(PortalPolicyReading, ManagedAndDefaultBrowserCases) {
    struct Case {
        const char* root;
        // 1 for "yes", 2 for "no", 0 for a text that is neither, and no value when the element is
        // absent. The match is by exact case, so "Yes" gives 0.
        std::optional<int> managed;
        // Tells an element with an unusable text from a missing one: "maybe" sets this but leaves
        // the browser choice without a value.
        bool browserNamed;
        std::optional<bool> browser;
    };
    const Case cases[] = {
        {"<managed>yes</managed><default-browser>yes</default-browser>", 1, true, true},
        {"<managed>no</managed><default-browser>no</default-browser>", 2, true, false},
        {"<managed>unknown</managed><default-browser>maybe</default-browser>", 0, true, std::nullopt},
        {"<managed>Yes</managed>", 0, false, std::nullopt},
        {"", std::nullopt, false, std::nullopt},
    };
    for (const Case& c : cases) {
        // "default-browser" is an agent-config value, "managed" a root one.
        std::string root = c.root;
        std::string agent;
        // A row holds both elements in one string, so it is split here, and "default-browser" has
        // to come last in it. In the first row the tag starts at offset 22, right after
        // "</managed>".
        if (const size_t at = root.find("<default-browser>"); at != std::string::npos) {
            // Copied before the erase below, which removes this part from the root text.
            agent = root.substr(at);
            root.erase(at);
        }
        const KovPortalPolicyReading policy = read(root, agent);
        EXPECT_EQ(policy.managedStatus, c.managed) << c.root;
        EXPECT_EQ(policy.defaultBrowserNamed, c.browserNamed) << c.root;
        EXPECT_EQ(policy.defaultBrowser, c.browser) << c.root;
    }
}

// The preserve time-out is kept up to 600; 601 and -1 both fall back to 0, the same as when it is
// absent. The two flags change only on an exact "no", so "No" and "NO" leave them on.
TEST(PortalPolicyReading, TunnelTimeoutsAreCheckedAndFlagsRead) {
    struct Case {
        const char* agentConfig;
        int preserve;
        int renamePrelogon;
        bool fallback;
        int canContinue;
    };
    const Case cases[] = {
        {"<preserve-tunnel-upon-user-logoff-timeout>600</preserve-tunnel-upon-user-logoff-timeout>", 600, -1, true,
         1},
        {"<preserve-tunnel-upon-user-logoff-timeout>601</preserve-tunnel-upon-user-logoff-timeout>", 0, -1, true, 1},
        {"<preserve-tunnel-upon-user-logoff-timeout>-1</preserve-tunnel-upon-user-logoff-timeout>", 0, -1, true, 1},
        {"<pre-logon-tunnel-rename-timeout>30</pre-logon-tunnel-rename-timeout>"
         "<display-tunnel-fallback-notification>no</display-tunnel-fallback-notification>"
         "<can-continue-if-portal-cert-invalid>no</can-continue-if-portal-cert-invalid>",
         0, 30, false, 0},
        {"<display-tunnel-fallback-notification>No</display-tunnel-fallback-notification>"
         "<can-continue-if-portal-cert-invalid>NO</can-continue-if-portal-cert-invalid>",
         0, -1, true, 1},
    };
    for (const Case& c : cases) {
        const KovPortalPolicyReading policy = read("", c.agentConfig);
        EXPECT_EQ(policy.preserveTunnelTimeout, c.preserve) << c.agentConfig;
        EXPECT_EQ(policy.prelogonTunnelRenameTimeout, c.renamePrelogon) << c.agentConfig;
        EXPECT_EQ(policy.displayTunnelFallback, c.fallback) << c.agentConfig;
        EXPECT_EQ(policy.canContinueIfCertInvalid, c.canContinue) << c.agentConfig;
    }
}

// The rename time-outs, the fallback notice and the certificate choice say
// what the configuration gave, or that it gave nothing.
TEST(PortalPolicyReading, TheTunnelValuesAreLoggedAsTheyCome) {
    struct Case {
        const char* agentConfig;
        // The lines expected, in the order they are logged. A row may list just some of them: the
        // last one checks a single line and ignores the rest.
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"",
         {"Cannot retrieve pre-logon-tunnel-rename-timeout\n", "Cannot retrieve user-switch-tunnel-rename-timeout\n",
          "no display-tunnel-fallback-notification tag.\n",
          "failed to retrieve value of the tag can-continue-if-portal-cert-invalid. Set to default value true.\n"}},
        {"<pre-logon-tunnel-rename-timeout>30</pre-logon-tunnel-rename-timeout>"
         "<user-switch-tunnel-rename-timeout>45</user-switch-tunnel-rename-timeout>"
         "<display-tunnel-fallback-notification>no</display-tunnel-fallback-notification>"
         "<can-continue-if-portal-cert-invalid>no</can-continue-if-portal-cert-invalid>",
         {"Retrieved pre-logon-tunnel-rename-timeout value 30\n",
          "Retrieved user-switch-tunnel-rename-timeout value 45\n",
          "Tag display-tunnel-fallback-notification value no.\n",
          "The value of can-continue-if-portal-cert-invalid is no\n"}},
        {"<can-continue-if-portal-cert-invalid>yes</can-continue-if-portal-cert-invalid>",
         {"The value of can-continue-if-portal-cert-invalid is yes\n"}},
    };
    for (const Case& c : cases) {
        // Has to exist before the reading starts, and a new one for each row keeps earlier rows'
        // lines out.
        kovtest::LogCapture log;
        // The policy is dropped on purpose; only what the reading logs matters here.
        read("", c.agentConfig);
        std::vector<std::string> said;
        // Keeps the captured messages that equal an expected line, in logged order. The comparison
        // below therefore fails on a missing line, a repeated one or a changed order, but not on
        // unrelated messages.
        for (const std::string& message : log.messages())
            for (const std::string& line : c.lines)
                if (message == line)
                    said.push_back(message);
        EXPECT_EQ(said, c.lines) << c.agentConfig;
    }
}

TEST(PortalPolicyReading, CookiesAndTheOverrideKeyAreReadButNeverLogged) {
    // Starts before the reading, so that what is logged while the cookies are read is searched
    // too.
    kovtest::LogCapture log(7);
    const KovPortalPolicyReading policy =
        read("<agent-user-override-key>override-secret-key</agent-user-override-key><managed>yes</managed>"
             "<userauthcookie>gw cookie/secret=1</userauthcookie>"
             "<portal-userauthcookie>PORTALCOOKIE0123456789</portal-userauthcookie>"
             "<portal-prelogonuserauthcookie>prelogon-cookie-secret</portal-prelogonuserauthcookie>");
    // An ASSERT, because the next line dereferences the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(policy.gatewayUserAuthCookie.has_value());
    // The space became "+", the slash "%2f" and the equals sign "%3d".
    EXPECT_TRUE(*policy.gatewayUserAuthCookie == "gw+cookie%2fsecret%3d1") << "kept URL-encoded";
    ASSERT_TRUE(policy.portalUserAuthCookie.has_value());
    EXPECT_TRUE(*policy.portalUserAuthCookie == "PORTALCOOKIE0123456789");
    ASSERT_TRUE(policy.portalPrelogonAuthCookie.has_value());
    EXPECT_TRUE(*policy.portalPrelogonAuthCookie == "prelogon-cookie-secret");
    EXPECT_TRUE(policy.agentUserOverrideKey == "override-secret-key");
    // The gateway cookie is looked for both as it came and as encoded, since either form would
    // give it away.
    for (const char* secret : {"override-secret-key", "gw cookie", "gw+cookie", "PORTALCOOKIE0123456789",
                               "prelogon-cookie-secret"})
        EXPECT_FALSE(log.contains(secret)) << secret;
}

// One parsed configuration is read twice and only the last argument differs, so the differences in
// the results come from the awaiting-upgrade state.
TEST(PortalPolicyReading, AClientAwaitingItsUpgradeReadsOnlyTheVersion) {
    const auto cfg = parse("<version>6.1.0</version><portal-name>Portal</portal-name><use-sso>no</use-sso>");
    const KovPortalPolicyReading waiting = kov_read_portal_policy(cfg, nullptr, true);
    EXPECT_TRUE(waiting.awaitingUpgrade);
    EXPECT_STREQ(waiting.clientVersion.c_str(), "6.1.0");
    // Empty, not the "Error no portal name" default that a full reading gives for a missing name:
    // this field was not reached.
    EXPECT_TRUE(waiting.portalName.IsEmpty());
    // Still the initial value, although the configuration says "no"; the full reading below turns
    // it into 0.
    EXPECT_EQ(waiting.ssoMode, 1);
    const KovPortalPolicyReading policy = kov_read_portal_policy(cfg, nullptr, false);
    EXPECT_FALSE(policy.awaitingUpgrade);
    EXPECT_STREQ(policy.portalName.c_str(), "Portal");
    EXPECT_EQ(policy.ssoMode, 0);
}

}  // namespace
