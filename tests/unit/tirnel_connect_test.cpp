/*
 * Runs the plug-in's Connect and Disconnect against a recording channel and checks what reaches
 * that channel, the log and the agent's global state. Connect works out a portal and credentials
 * from the channel's profile, then calls LoginPortal, which a test double overrides to settle the
 * outcome itself. Connect can block until an outcome is reported, so a test that has to act in the
 * middle runs it on a second thread and orders the steps with events or polling. Disconnect clears
 * the reconnection state, so the next Connect logs in afresh instead of counting as a
 * reconnection.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tunnel/CControlManager.h"
#include "CKovRegKey.h"
#include "TirnelImpl.h"
#include "TirnelImpl_replies.h"
#include "kov_agent_state.h"
#include "kov_connect_cancel.h"
#include "kovplatform/resources.h"
#include "kovplatform/settings_store.h"
#include "kovplatform/state_dir.h"
#include "kovplatform/tunnel_transport.h"
#include "log_capture.h"
#include "test_support.h"
#include "tirnel_test_channel.h"
#include "scoped_state_dir.h"
#include "service/kov_running_service.h"

using namespace kovplatform;
using kovtest::ChannelProfile;

namespace {

// The portal stage stands in for the service: it records the portal and
// reports the outcome the test asks for.
class TestPlugIn : public TirnelImpl {
public:
    // Connected reports success at once, Blocked does the same once release is set, Failed returns
    // an error without reporting, and Reply leaves the outcome to the handling of the reply text.
    enum class Outcome { Connected, Failed, Blocked, Reply };
    Outcome outcome = Outcome::Connected;
    std::string reply;  // Reply: the service's answer to the login, handled as the agent does
    // Atomic because a login may run on a thread the test started while the test's own thread
    // reads the count. It adds up over the life of the plug-in and is not reset by Disconnect.
    std::atomic<int> logins{0};
    std::string portal_at_login;
    // Manual reset: once set it stays set, so a later Blocked login on the same plug-in would pass
    // straight through.
    Event release{EventReset::Manual};
    Event entered{EventReset::Manual};

protected:
    int LoginPortal() override {
        ++logins;
        portal_at_login = GetPortal();
        // Set only after the count and the portal are stored, and before any blocking, so a test
        // that has waited for it knows the login is under way.
        entered.set();
        if (outcome == Outcome::Blocked)
            release.wait();
        if (outcome == Outcome::Failed)
            return -1;  // nobody reports: the start does
        // The portal has to be set on the service first because a refusal message quotes it: with
        // portal "p" the certificate case ends in "The certificate of portal p was not accepted."
        if (outcome == Outcome::Reply) {
            // As the portal stage does: the service's portal is the one logged in to.
            if (CKovMSService* service = kov_running_service(g_controlManager))
                service->SetPortal(portal_at_login.c_str());
            return SendResponseToQva(reply.c_str());
        }
        // A status of 1 reports the connect as up; a test reports a failure with 0 and a message.
        // Blocked gets here too after its wait.
        SetVpnStatus(1, "");
        return 0;
    }
};

// Fetches the messages anew on each poll, so lines added by another thread are seen. The match is
// on the whole text, not a part of it.
bool wait_for_message(MemoryVpnChannel& channel, const std::string& text) {
    return kovtest::wait_until([&] {
        for (const std::string& message : channel.diagnostic_messages())
            if (message == text)
                return true;
        return false;
    });
}

class ConnectTable : public ::testing::Test {
protected:
    // Built anew for each test, so settings written by one test are not there for the next.
    kovtest::ScopedStateDir dir;
};

TEST_F(ConnectTable, PortalSources) {
    struct Case {
        ChannelProfile profile;
        std::string portal;
    } cases[] = {
        {{std::vector<std::string>{"portal.example.com", "second"}, std::nullopt, ""}, "portal.example.com"},
        {{std::vector<std::string>{"fd00::1"}, std::nullopt, ""}, "[fd00::1]"},
        {{std::vector<std::string>{"[fd00::1]"}, std::nullopt, ""}, "[fd00::1]"},
        {{std::vector<std::string>{"host:4443"}, std::nullopt, ""}, "host:4443"},
        {{std::vector<std::string>{}, std::vector<std::string>{"https://uri.example/path"}, ""}, "uri.example"},
        {{std::nullopt, std::vector<std::string>{"https://uri.example:8443/"}, ""}, "uri.example:8443"},
        {{std::nullopt, std::vector<std::string>{"https://[fd00::2]:8443/"}, ""}, "[fd00::2]:8443"},
    };
    for (const Case& c : cases) {
        TestPlugIn plugin;
        auto channel = kovtest::make_channel(c.profile);
        plugin.Connect(channel);
        EXPECT_EQ(plugin.portal_at_login, c.portal);
        // A successful Connect alone turns the next one into a reconnection; Disconnect turns that
        // off again.
        EXPECT_TRUE(plugin.IsReconnection());
        plugin.Disconnect(channel);
        EXPECT_FALSE(plugin.IsReconnection());
    }
}

TEST_F(ConnectTable, NoPortalAndMalformedCustomConfigurationEndTheAttempt) {
    kovtest::LogCapture log(5);
    TestPlugIn plugin;
    auto channel = kovtest::make_channel({std::vector<std::string>{}, std::vector<std::string>{}, ""});
    try {
        plugin.Connect(channel);
        FAIL() << "Connect succeeded without a portal";
    } catch (const PlatformError& error) {
        EXPECT_STREQ(error.what(), "Cannot find portal address.");
    }
    EXPECT_TRUE(log.contains("Connect failed: no portal address.\n", 2));
    EXPECT_EQ(channel->termination_messages(), std::vector<std::string>{"Cannot find portal address."});
    EXPECT_EQ(plugin.logins.load(), 0);

    // The host name is usable here, so the unclosed element is the only thing that can end this
    // attempt.
    auto bad = kovtest::make_channel({std::vector<std::string>{"p"}, std::nullopt, "<pluginschema>"});
    EXPECT_THROW(plugin.Connect(bad), PlatformError);
    EXPECT_EQ(bad->termination_messages().size(), 1u);
    // Still zero over both attempts: the profile is checked in full before the login starts.
    EXPECT_EQ(plugin.logins.load(), 0);
}

TEST_F(ConnectTable, CustomConfigurationCredentialsLastOneWins) {
    kovtest::LogCapture log(7);
    TestPlugIn plugin;
    auto channel = kovtest::make_channel(
        {std::vector<std::string>{"p"}, std::nullopt,
         "<pluginschema><credentials><credential><user>u1</user><pass>p1</pass></credential>"
         "<credential><user>u2</user><pass>Pass-2</pass></credential></credentials></pluginschema>"});
    plugin.Connect(channel);
    EXPECT_EQ(plugin.GetUserName(), "u2");
    EXPECT_EQ(plugin.GetPassword(), "Pass-2");
    auto messages = channel->diagnostic_messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Username is u2"), messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Password is ***"), messages.end());
    // Finding the masked line is not enough, as another message could still carry the password, so
    // each one is searched.
    for (const std::string& message : messages)
        EXPECT_EQ(message.find("Pass-2"), std::string::npos);
    EXPECT_FALSE(log.contains("Pass-2"));
    plugin.Disconnect(channel);
}

TEST_F(ConnectTable, ProfileTextCannotForgeLogLines) {
    kovtest::LogCapture log(7);
    TestPlugIn plugin;
    // Begins with a line break, so if it were written out raw the rest would stand on a line of
    // its own and look like a real log entry.
    const std::string forged = "\n12/14/2026 10:00:00 Error(x.cpp:1): forged";
    const ChannelProfile profiles[] = {
        {std::vector<std::string>{"portal" + forged}, std::nullopt, ""},
        {std::nullopt, std::vector<std::string>{"https://portal" + forged + "/"}, ""},
    };
    for (const ChannelProfile& profile : profiles) {
        auto channel = kovtest::make_channel(profile);
        EXPECT_THROW(plugin.Connect(channel), PlatformError);  // no usable portal
    }
    EXPECT_EQ(plugin.logins.load(), 0);
    EXPECT_TRUE(log.contains("holds control characters; refused")) << log.all();
    EXPECT_TRUE(log.contains("\\n12/14/2026")) << log.all();  // shown escaped
    // The character reference becomes a real line break only when the XML is parsed. Unlike a
    // portal with control characters, such a user name does not stop the connect, so the check is
    // on how it is shown.
    auto channel = kovtest::make_channel(
        {std::vector<std::string>{"p"}, std::nullopt,
         "<pluginschema><credentials><credential><user>u&#10;forged</user><pass>p</pass></credential>"
         "</credentials></pluginschema>"});
    plugin.Connect(channel);
    for (const std::string& message : channel->diagnostic_messages())
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_FALSE(log.contains(forged));
    EXPECT_FALSE(log.contains("\nforged"));
    plugin.Disconnect(channel);
}

TEST_F(ConnectTable, FirstConnectFailureAndReconnection) {
    // A first connect whose login fails ends the platform's attempt through
    // the outcome report, and Connect returns.
    TestPlugIn plugin;
    plugin.outcome = TestPlugIn::Outcome::Failed;
    auto channel = kovtest::make_channel({std::vector<std::string>{"p"}, std::nullopt, ""});
    plugin.Connect(channel);
    EXPECT_EQ(channel->termination_messages(),
              std::vector<std::string>{resource_string("Cannot setup VPN connection!")});
    EXPECT_FALSE(plugin.IsReconnection());
    plugin.Disconnect(channel);

    // A successful first connect, then a reconnection: no second login, only
    // a discovery pass; its failure leaves the platform's connection alone.
    plugin.outcome = TestPlugIn::Outcome::Connected;
    auto second = kovtest::make_channel({std::vector<std::string>{"p"}, std::nullopt, ""});
    plugin.Connect(second);
    ASSERT_TRUE(plugin.IsReconnection());
    // A reconnection waits for an outcome that the login stage does not deliver, so it needs its
    // own thread while the test supplies the status.
    std::thread reconnect([&] { plugin.Connect(second); });
    // The status must come after the reconnection has announced itself, so that it counts as the
    // outcome of this pass.
    ASSERT_TRUE(wait_for_message(*second, "This is a Reconnection."));
    plugin.SetVpnStatus(0, "Cannot setup VPN connection!");
    reconnect.join();
    // One login from the failed connect and one from the successful one; the reconnection added
    // none.
    EXPECT_EQ(plugin.logins.load(), 2);
    EXPECT_TRUE(second->termination_messages().empty());
    plugin.Disconnect(second);
    EXPECT_EQ(g_controlManager, nullptr);
}

TEST_F(ConnectTable, ConnectDuringDisconnectIsRefusedAsFailure) {
    TestPlugIn plugin;
    plugin.outcome = TestPlugIn::Outcome::Blocked;
    auto channel = kovtest::make_channel({std::vector<std::string>{"p"}, std::nullopt, ""});
    std::thread first([&] { plugin.Connect(channel); });
    ASSERT_TRUE(plugin.entered.wait(60000));  // a safety net
    std::thread disconnect([&] { plugin.Disconnect(channel); });
    // The Disconnect waits for the start; a Connect now is refused. It logs
    // its entry before it marks itself as running; it asks the start to
    // cancel after that.
    ASSERT_TRUE(wait_for_message(*channel, "Tirnel::TirnelImpl - Entering Disconnect."));
    ASSERT_TRUE(kovtest::wait_until([] { return kov_connect_cancelled(); }));
    EXPECT_THROW(plugin.Connect(channel), PlatformError);
    EXPECT_EQ(channel->error_messages(),
              std::vector<std::string>{"Receive Connect command while disconnecting, ignore it."});
    // Must come before the joins: Disconnect waits for the start, and the start waits for this
    // event, so joining first would hang.
    plugin.release.set();
    disconnect.join();
    first.join();
    // The refused Connect threw before it reached the login stage.
    EXPECT_EQ(plugin.logins.load(), 1);
    // After the Disconnect a Connect goes through again.
    plugin.outcome = TestPlugIn::Outcome::Connected;
    plugin.Connect(channel);
    EXPECT_EQ(plugin.logins.load(), 2);
    plugin.Disconnect(channel);
}

TEST_F(ConnectTable, RealAgentStartEndsAFirstConnectWithTheFailure) {
    // The plain class, not the double, so the agent's own login stage runs and fails against the
    // loopback address.
    TirnelImpl plugin;
    auto channel = kovtest::make_channel({std::vector<std::string>{"127.0.0.1"}, std::nullopt, ""});
    plugin.Connect(channel);
    EXPECT_EQ(channel->termination_messages().size(), 1u);
    // A failed first connect leaves the agent running; it is the Disconnect that takes it down.
    EXPECT_NE(g_controlManager, nullptr);
    EXPECT_EQ(g_bAgentStarted.load(), 1);
    plugin.Disconnect(channel);
    EXPECT_EQ(g_controlManager, nullptr);
    EXPECT_EQ(g_bAgentStopped.load(), 1);
    // Stop, stop: the second only logs.
    kovtest::LogCapture log(5);
    EXPECT_EQ(plugin.StopKovAgent(), 0);
    EXPECT_TRUE(log.contains("Already called stop.\n"));
}

// The user ends the first login in a prompt: Connect returns with the
// reason instead of waiting for an outcome that nobody reports.
TEST_F(ConnectTable, RefusedOrCancelledPromptsEndTheConnect) {
    struct Case {
        const char* reply;
        std::string ending;
    } cases[] = {
        // The refusal names the portal.
        {"<response><type>portal-certificate-verification</type><error-code>8</error-code></response>",
         "The certificate of portal p was not accepted."},
        {"<response><type>user_credential</type><user-name>u</user-name></response>",
         resource_string("Login Cancelled")},
        {"<response><type>user_credential</type><user-name>u</user-name>"
         "<auth-failed-password-expired>yes</auth-failed-password-expired></response>",
         resource_string("Login Cancelled")},
    };
    for (const Case& c : cases) {
        TestPlugIn plugin;
        plugin.outcome = TestPlugIn::Outcome::Reply;
        plugin.reply = c.reply;
        auto channel = kovtest::make_channel({std::vector<std::string>{"p"}, std::nullopt, ""}, "cancel\n");
        // Lets the test wait with a time limit, which joining the thread cannot do.
        Event returned(EventReset::Manual);
        std::thread connect([&] {
            plugin.Connect(channel);
            returned.set();
        });
        // A safety net only: a Connect left waiting is ended by the Disconnect.
        bool ended = returned.wait(60000);
        EXPECT_TRUE(ended) << c.reply;
        // Exactly one prompt: after the cancel the user is not asked again, not even when the
        // password has expired.
        EXPECT_EQ(channel->prompts().size(), 1u) << c.reply;
        EXPECT_EQ(channel->termination_messages(), std::vector<std::string>{c.ending}) << c.reply;
        plugin.Disconnect(channel);
        connect.join();
    }
}

TEST_F(ConnectTable, AgentStopReleasesTheTransports) {
    TestPlugIn plugin;
    auto channel = kovtest::make_channel({std::vector<std::string>{"p"}, std::nullopt, ""});
    plugin.Connect(channel);
    auto main = std::make_shared<SocketTransport>(TransportKind::Datagram);
    auto optional = std::make_shared<SocketTransport>(TransportKind::Stream);
    ASSERT_TRUE(plugin.PrepareTunnelTransport(main, optional));
    EXPECT_TRUE(plugin.HasTunnelTransport());
    plugin.Disconnect(channel);
    EXPECT_FALSE(plugin.HasTunnelTransport());
    // The test still holds both transports, so this shows that the plug-in let go of them, not
    // that they were destroyed.
    EXPECT_EQ(plugin.GetTunnelTransport(), nullptr);
}

TEST_F(ConnectTable, DebugLevelSetting) {
    // Has to run before the first write below, which creates the container.
    EXPECT_EQ(kov_agent_read_debug_level(), 5u);  // no container at all
    struct Case {
        const char* text;
        // Zero and text that is not a number fall back to 5, while 3 is taken as it is, so 5 is a
        // default and not a lower limit.
        unsigned level;
    } cases[] = {{"0", 5}, {"abc", 5}, {"6", 6}, {"3", 3}};
    for (const Case& c : cases) {
        write_setting_string("KovQvS", "DebugLevel", c.text);
        EXPECT_EQ(kov_agent_read_debug_level(), c.level) << c.text;
    }
}

}  // namespace
