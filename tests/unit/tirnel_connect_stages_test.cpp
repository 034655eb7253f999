// The stages of a connect as the plug-in reports them to its channel: the
// service's status replies name the stage (its state text, the portal, the
// gateway being connected to), and the plug-in hands each to the channel
// while its Connect is under way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TirnelImpl.h"
#include "TirnelImpl_stages.h"
#include "conversation_test_support.h"
#include "kov_server_msg.h"
#include "scoped_state_dir.h"
#include "tirnel_test_channel.h"

using kovplatform::ConnectStage;

namespace {

TEST(ConnectStageOfStatus, StateTextsAndTheGatewayNameTheStage) {
    struct Case {
        const char* tunnel;
        const char* state;
        const char* portal;
        const char* gateway;
        std::optional<ConnectStageReport> stage;
    } cases[] = {
        {"Disconnected", "Retrieving configuration...", "portal.test", nullptr,
         ConnectStageReport{ConnectStage::Portal, "portal.test"}},
        {"Disconnected", "Retrieving configuration...", nullptr, nullptr, ConnectStageReport{ConnectStage::Portal, ""}},
        {"Disconnected", "Discovering network...", "portal.test", nullptr, std::nullopt},
        {"Disconnected", "Discovering network...", "portal.test", "gw.test",
         ConnectStageReport{ConnectStage::GatewayLogin, "gw.test"}},
        // The next gateway after one that failed.
        {"Disconnected", "Connection failed", "portal.test", "gw2.test",
         ConnectStageReport{ConnectStage::GatewayLogin, "gw2.test"}},
        {"Disconnected", "Connecting...", "portal.test", "gw.test", ConnectStageReport{ConnectStage::Tunnel, "gw.test"}},
        {"Disconnected", "Connection failed", "portal.test", "", std::nullopt},
        {"Disconnected", "Disconnected", "portal.test", nullptr, std::nullopt},
        // A tunnel that is up is past the stages, whatever the texts say.
        {"Connected", "Connected", "portal.test", "gw.test", std::nullopt},
        {"Connected", "Retrieving configuration...", "portal.test", nullptr, std::nullopt},
        {"Restoring VPN Connection", "Connecting...", "portal.test", "gw.test", std::nullopt},
        {nullptr, "Retrieving configuration...", "portal.test", nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.state) + " / " + (c.gateway ? c.gateway : "(no gateway)"));
        EXPECT_EQ(kov_connect_stage_of_status(c.tunnel, c.state, c.portal, c.gateway), c.stage);
    }
}

// A configuration from the cache is a stage of its own, named by why the
// portal failed, before any gateway's login; the gateway's login and the
// tunnel still win, and a tunnel that is up is past it.
TEST(ConnectStageOfStatus, SavedConfigurationIsTheStageBeforeTheGateway) {
    const char* cause = "portal portal.test timed out";
    EXPECT_EQ(kov_connect_stage_of_status("Disconnected", "Discovering network...", "portal.test", nullptr, cause),
              (ConnectStageReport{ConnectStage::SavedPortal, cause}));
    EXPECT_EQ(kov_connect_stage_of_status("Disconnected", "Discovering network...", "portal.test", "gw.test", cause),
              (ConnectStageReport{ConnectStage::GatewayLogin, "gw.test"}));
    EXPECT_EQ(kov_connect_stage_of_status("Disconnected", "Connecting...", "portal.test", "gw.test", cause),
              (ConnectStageReport{ConnectStage::Tunnel, "gw.test"}));
    EXPECT_EQ(kov_connect_stage_of_status("Connected", "Connected", "portal.test", nullptr, cause), std::nullopt);
    EXPECT_EQ(kov_connect_stage_of_status("Disconnected", "Discovering network...", "portal.test", nullptr, ""),
              std::nullopt);
}

// The service names the gateway it connects to in its status replies, and
// says so at once with a status reply of its own.
TEST(ConnectStageOfStatus, ServiceNamesTheGatewayBeingConnectedTo) {
    kovtest::ConversationFixture f;
    f.service->SetConnectingGateway("gw.test");
    ASSERT_FALSE(f.agent.replies.empty());
    const std::string announced = f.agent.replies.back();
    EXPECT_NE(announced.find("<type>status</type>"), std::string::npos) << announced;
    EXPECT_NE(announced.find("<connecting-gateway>gw.test</connecting-gateway>"), std::string::npos) << announced;
    f.service->SetConnectingGateway("");
    const std::string after = f.service->BuildResponseText(KOV_SERVER_STATUS, nullptr);
    EXPECT_EQ(after.find("connecting-gateway"), std::string::npos) << after;
}

// The service's stand-in sends the status replies of a connect, repeats
// among them, then reports the connect done and sends more.
class StagedPlugIn : public TirnelImpl {
public:
    std::vector<std::string> replies;

protected:
    int LoginPortal() override {
        for (const std::string& reply : replies)
            SendResponseToQva(reply.c_str());
        SetVpnStatus(1, "");
        SendResponseToQva(Status("Disconnected", "Retrieving configuration...", "").c_str());
        return 0;
    }

public:
    static std::string Status(const char* tunnel, const char* state, const char* gateway) {
        std::string text = std::string("<response><type>status</type><status>") + tunnel + "</status><state>" + state +
                           "</state><portal>portal.test</portal>";
        if (gateway[0])
            text += std::string("<connecting-gateway>") + gateway + "</connecting-gateway>";
        return text + "</response>";
    }
};

TEST(ConnectStages, PlugInHandsEachStageToTheChannelWhileItConnects) {
    kovtest::ScopedStateDir dir;
    StagedPlugIn plugin;
    plugin.replies = {
        StagedPlugIn::Status("Disconnected", "Retrieving configuration...", ""),
        StagedPlugIn::Status("Disconnected", "Retrieving configuration...", ""),
        StagedPlugIn::Status("Disconnected", "Discovering network...", ""),
        StagedPlugIn::Status("Disconnected", "Discovering network...", "gw.test"),
        StagedPlugIn::Status("Disconnected", "Connecting...", "gw.test"),
        StagedPlugIn::Status("Connected", "Connected", "gw.test"),
    };
    auto channel = kovtest::make_channel({std::vector<std::string>{"portal.test"}, std::nullopt, ""});
    std::vector<std::string> heard;
    channel->set_stage_listener([&](ConnectStage stage, const std::string& peer) {
        heard.push_back(std::string(kovplatform::connect_stage_name(stage)) + " " + peer);
    });
    plugin.Connect(channel);
    EXPECT_EQ(heard, (std::vector<std::string>{"portal portal.test", "gateway login gw.test", "tunnel gw.test"}));
    // The repeat reached the channel, which dropped it; nothing after the
    // connect's outcome did.
    EXPECT_EQ(channel->count_calls("report_connect_stage"), 4u);
    plugin.Disconnect(channel);
}

}  // namespace
