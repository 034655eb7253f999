// What the portal stage makes of a portal that went away, of a refresh and
// of a check for an update, against the test portal over HTTPS: the
// plug-in's own login finds the configuration an earlier run left on disk;
// a refresh takes only what the portal answers now and starts a discovery
// only for a new gateway list; the check for an update reports the portal's
// version; in service-only mode a portal that wants a client certificate
// stops the worker threads; the installation's portal is the service's
// portal from the start.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "TirnelImpl.h"
#include "TirnelImpl_portal_login.h"
#include "config/CKovPortalCfg.h"
#include "kov_event_log.h"
#include "kov_login_inputs.h"
#include "log_capture.h"
#include "started_service_test.h"

namespace {

using kovtest::VpnTestPeer;

constexpr char kUser[] = "alice+1";  // needs encoding in a file name
constexpr char kDomainUser[] = "CORP\\alice+1";
constexpr char kPassword[] = "pw-31d&=q";

// The plug-in as a profile connects it: the profile's portal and
// credentials, nothing else.
class ProfilePlugIn : public TirnelImpl {
public:
    std::string portal;
    std::string GetPortal() override { return portal; }
};

class PortalCacheRefreshTest : public kovtest::StartedServiceTest {
protected:
    void SetUp() override {
        kovtest::StartedServiceTest::SetUp();
        plugin_.SetUserName(kDomainUser);
        plugin_.SetPassword(kPassword);
        g_qvi.store(&plugin_);
    }
    void TearDown() override {
        g_qvi.store(nullptr);
        kovtest::StartedServiceTest::TearDown();
    }

    // The test portal with a configuration fixture (or one the test wrote).
    void start_peer(const std::string& script = "", uint16_t port = 0) {
        VpnTestPeer::Options options;
        options.cert = pki_->cert("valid");
        options.key = pki_->key("valid");
        options.port = port;
        options.modules = "portal";
        options.users = {{kUser, kPassword}};
        options.sets = {{"portal.config", kovtest::source_dir() + "/data/portal_config/portal_stage.xml"}};
        options.script_json = script;
        peer_.reset();
        peer_ = std::make_unique<VpnTestPeer>(options);
        ASSERT_TRUE(peer_->ok());
        plugin_.portal = "localhost:" + std::to_string(peer_->port());
    }

    // The portal's port answers nothing any more.
    void stop_peer() { peer_.reset(); }

    // The service of a new run of the plug-in: nothing of the last one but
    // what it left in the state directory.
    void restart_service() {
        stop_service();
        start_service();
    }

    bool replied(const std::string& type) { return !agent_.LastReply(type).empty(); }
    void clear_replies() {
        std::lock_guard lock(agent_.mutex);
        agent_.replies.clear();
    }

    // A configuration fixture with its gateway entry renamed, in the
    // test's folder.
    std::string fixture_with_gateway(const std::string& gateway) {
        std::string text = kovtest::read_file(kovtest::source_dir() + "/data/portal_config/portal_stage.xml");
        const std::string entry = "<entry name=\"127.0.0.1\">";
        const size_t at = text.find(entry);
        EXPECT_NE(at, std::string::npos);
        text.replace(at, entry.size(), "<entry name=\"" + gateway + "\">");
        const std::string path = dir_.file("gateway-" + gateway + ".xml");
        kovtest::write_file(path, text);
        return path;
    }

    ProfilePlugIn plugin_;
};

bool event_logged(const std::string& text) {
    return kovtest::read_file(KovEventLog::Path()).find(text) != std::string::npos;
}

// A connect of a new run with the portal down stands in with the
// configuration an earlier connect left on disk, from the plug-in's own
// login; without that file it fails as before.
TEST_F(PortalCacheRefreshTest, PluginLoginUsesTheCacheAnEarlierRunLeftWhenThePortalIsDown) {
    ASSERT_NO_FATAL_FAILURE(start_peer());
    LoginPortalFromQva(true);
    ASSERT_EQ(service_->GetPortalStatus(), 1);
    const std::string portal = plugin_.portal;

    stop_peer();
    restart_service();
    clear_replies();
    kovtest::LogCapture log;
    LoginPortalFromQva(true);
    EXPECT_TRUE(log.contains("AllowCachedPortal is true"));
    EXPECT_EQ(service_->GetPortalStatus(), 2);
    EXPECT_STREQ(service_->GetPortalStatusText(service_->GetPortalStatus()), "Using cached portal config");
    EXPECT_TRUE(replied("hip"));
    EXPECT_FALSE(replied("portal"));

    // Another user of the same portal has no cache: nothing stands in.
    plugin_.SetUserName("bob");
    restart_service();
    clear_replies();
    LoginPortalFromQva(true);
    EXPECT_EQ(service_->GetPortalStatus(), 0);
    EXPECT_FALSE(replied("hip"));
}

// A refresh the portal does not answer fails as itself: a "status" reply,
// the failure in the event log, the connect's status untouched and never
// the cached configuration.
TEST_F(PortalCacheRefreshTest, RefreshWithThePortalDownFailsAsItself) {
    ASSERT_NO_FATAL_FAILURE(start_peer());
    LoginPortalFromQva(true);
    ASSERT_EQ(service_->GetPortalStatus(), 1);
    stop_peer();
    clear_replies();
    service_->ProcessServerRefreshConifguration(0);
    EXPECT_TRUE(replied("status"));
    EXPECT_FALSE(replied("hip"));
    EXPECT_NE(agent_.LastReply("refresh-configuration").find("<portal-config-changed>no</portal-config-changed>"),
              std::string::npos)
        << agent_.LastReply("refresh-configuration");
    EXPECT_EQ(service_->GetPortalStatus(), 1);
    EXPECT_TRUE(kovtest::wait_until([] { return event_logged("Unable to fetch the latest Portal configuration"); }));
    EXPECT_FALSE(event_logged("The latest Portal configuration was fetched"));
}

// A refresh starts a discovery for a new gateway list only: the portal's
// fresh cookie changes the configuration, not its gateways. "Gateway MD5"
// is the gateway list's digest.
TEST_F(PortalCacheRefreshTest, RefreshRediscoversOnlyForANewGatewayList) {
    ASSERT_NO_FATAL_FAILURE(start_peer());
    LoginPortalFromQva(true);
    ASSERT_EQ(service_->GetPortalStatus(), 1);

    struct Case {
        const char* name;
        std::string config;  // empty: the same configuration again
        bool rediscover;
    } cases[] = {
        {"same gateways, new cookie", "", false},
        {"another gateway", fixture_with_gateway("127.0.0.9"), true},
        {"that gateway again", fixture_with_gateway("127.0.0.9"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer_->set_script(c.config.empty() ? std::string("{}")
                                           : R"({"portal": {"config": ")" + c.config + R"(", "digest": "off"}})");
        clear_replies();
        kovtest::LogCapture log;
        service_->ProcessServerRefreshConifguration(0);
        ASSERT_TRUE(replied("hip")) << log.all();
        // Each answer carries a new cookie: the configuration changed.
        EXPECT_NE(agent_.LastReply("refresh-configuration").find("<portal-config-changed>yes</portal-config-changed>"),
                  std::string::npos);
        EXPECT_EQ(log.contains("Gateway list changed, set NetworkDiscoverEvent"), c.rediscover);
        EXPECT_EQ(log.contains("Gateway list not changed, no need to do network discovery"), !c.rediscover);
        std::shared_ptr<CKovPortalCfg> cfg = service_->GetPortalConfig();
        ASSERT_NE(cfg, nullptr);
        uint32_t words[4];
        std::memcpy(words, cfg->GetGatewayDigest(), sizeof words);
        char line[64];
        std::snprintf(line, sizeof line, "Gateway MD5 is %X-%X-%X-%X", words[0], words[1], words[2], words[3]);
        EXPECT_TRUE(log.contains(line)) << line;
    }
}

// The check for an update reports the version the portal's configuration
// offers.
TEST_F(PortalCacheRefreshTest, CheckUpdateReportsThePortalsVersion) {
    ASSERT_NO_FATAL_FAILURE(start_peer());
    LoginPortalFromQva(true);
    ASSERT_EQ(service_->GetPortalStatus(), 1);
    KovLoginInputs inputs;
    inputs.portal = plugin_.portal;
    inputs.user = kUser;
    inputs.checkUpdate = "yes";
    clear_replies();
    service_->ProcessServerPortal(0, inputs, 0);
    const std::string reply = agent_.LastReply("checkupdate");
    EXPECT_NE(reply.find("<version>6.2.0</version>"), std::string::npos) << reply;
}

// In service-only mode nobody can pick a certificate: a portal that wants
// one stops the worker threads; a portal that serves checks for a
// transparent upgrade.
TEST_F(PortalCacheRefreshTest, ServiceOnlyModeStopsTheThreadsForAClientCertificate) {
    stop_service();
    kovtest::put_setting("Settings", "service-only", "yes");
    start_service();
    ASSERT_NO_FATAL_FAILURE(
        start_peer(R"({"portal": {"prelogin": {"status": "Error", "msg": "Valid client certificate is required"}}})"));
    {
        kovtest::LogCapture log;
        LoginPortalFromQva(true);
        EXPECT_EQ(service_->GetPortalStatus(), 6);
        EXPECT_TRUE(replied("status"));
        EXPECT_FALSE(service_->m_networkDiscovery.IsRunning()) << log.all();
        EXPECT_TRUE(log.contains("In prelogon, stop threads"));
    }
    peer_->set_script("{}");
    kovtest::LogCapture log;
    LoginPortalFromQva(true);
    EXPECT_NE(service_->GetPortalStatus(), 6);
    EXPECT_TRUE(log.contains("check need update")) << log.all();
}

// The installation's portal is the service's portal until a request names
// another.
TEST_F(PortalCacheRefreshTest, InstallationsPortalIsTheServicesPortalFromTheStart) {
    stop_service();
    kovtest::put_setting("KovSetup", "Portal", "portal.setup.test");
    start_service();
    EXPECT_STREQ(service_->GetPortal().c_str(), "portal.setup.test");
}

}  // namespace
