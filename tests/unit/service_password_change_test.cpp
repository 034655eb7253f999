// A password change that the gateway confirms: the new password the agent
// sent becomes the current and the saved password of the service. A
// password that expired, or a change that the portal or a gateway refused,
// reaches the plug-in's password-change prompt or its error display.
#include <gtest/gtest.h>

#include <string>

#include "CObjDB.h"
#include "conversation_test_support.h"
#include "gateway_prompt_answer.h"
#include "gateway/CKovGateway.h"
#include "kov_server_msg.h"
#include "service/kov_agent_request.h"

namespace {

class PasswordChangeTest : public ::testing::Test {
protected:
    // The agent's answer to a gateway credential prompt with a new password.
    void SendCredentialWithNewPassword(const char* newPassword) {
        std::string text = std::string("<request><type>invalid-gateway-credential</type><user>alice</user>"
                                       "<passwd>#old</passwd><new-password>#") +
                           newPassword + "</new-password></request>";
        CObjDB request(nullptr, "request");
        ASSERT_TRUE(request.SetDoc(text.c_str()));
        f_.service->ProcessServerInvalidGatewayCredential(0, kov_gateway_answer_from_request(request));
    }
    std::string Encoded(const char* text) {
        char buffer[256];
        EXPECT_TRUE(f_.service->UrlEncode(text, buffer, sizeof buffer));
        return buffer;
    }
    kovtest::ConversationFixture f_;
};

TEST_F(PasswordChangeTest, ConfirmedChangeFillsTheCredentialSlots) {
    SendCredentialWithNewPassword("n3w &amp; better");
    EXPECT_TRUE(f_.service->IsChangingPassword());
    f_.service->SetPassword(Encoded("old").c_str());
    f_.service->SetSavedPassword(Encoded("old").c_str());

    f_.service->SetChangePasswordStatus("not successful");
    EXPECT_EQ(f_.service->GetPasswordText(), Encoded("old"));
    EXPECT_EQ(f_.service->GetChangePasswordStatus(), "not successful");

    SendCredentialWithNewPassword("n3w &amp; better");
    f_.service->SetChangePasswordStatus("successful");
    EXPECT_EQ(f_.service->GetPasswordText(), Encoded("n3w & better"));
    EXPECT_EQ(f_.service->GetSavedPasswordText(), Encoded("n3w & better"));
    char buffer[768];
    EXPECT_STREQ(f_.service->GetNewPassword(buffer), "");  // wiped once used
}

// From the private header of a refused login, through the reply the
// agent gets (user_credential for the portal, invalid-gateway-credential
// for a gateway), to what the plug-in shows. The expiry goes with its own
// reply only; a refused change goes with the next of either.
TEST(PasswordChangeBranches, PrivateHeaderReachesThePluginsBranch) {
    constexpr int kPortal = KOV_SERVER_USER_CREDENTIAL;
    constexpr int kGateway = KOV_SERVER_INVALID_GATEWAY_CREDENTIAL;
    constexpr char kStock[] = "Authentication failed: Invalid username or password";
    const struct {
        const char* name;
        bool fromGateway;  // the header is a gateway's, else the portal's
        bool changing;     // a change was pending
        std::string header;
        int kind;           // the reply sent
        const char* shown;  // the start of what the plug-in showed
    } cases[] = {
        {"portal: expired", false, false, "auth-failed-password-expired", kPortal, "change:alice:headline-648"},
        {"portal: 648 without a pending change", false, false,
         "auth-failed-change-password-failed:648=Expired again", kPortal, "change:alice:Expired again"},
        {"portal: 691, the stock text", false, true, std::string("auth-failed-change-password-failed:691=") + kStock,
         kPortal, "change:alice:headline-691"},
        {"portal: 709", false, true, "auth-failed-change-password-failed:709=Too short", kPortal,
         "error:Too short:709"},
        {"portal: refused, nothing said", false, false, "auth-failed", kPortal, "portal:L[Authentication Failed]. :alice"},
        {"portal's expiry, gateway reply", false, false, "auth-failed-password-expired", kGateway, "gateway:gw.example:"},
        {"gateway: expired", true, false, "auth-failed-password-expired", kGateway, "change:bob:headline-648"},
        {"gateway: 691", true, true, "auth-failed-change-password-failed:691=Not this one", kGateway,
         "change:bob:Not this one"},
        {"gateway: 709, the stock text", true, true, std::string("auth-failed-change-password-failed:709=") + kStock,
         kGateway, "error:headline-709:709"},
        {"gateway: refused, nothing said", true, false, "auth-failed", kGateway, "gateway:gw.example:"},
        {"gateway's expiry, portal reply", true, false, "auth-failed-password-expired", kPortal, "portal:"},
        {"gateway's refused change, portal reply", true, true, "auth-failed-change-password-failed:709=Too short",
         kPortal, "error:Too short:709"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kovtest::ConversationFixture f;
        f.agent.dispatch = true;
        // A change is pending when the user asked for one in an answer.
        kovtest::answer_gateway_prompt(*f.service, "alice", "old", c.changing ? "new" : "");
        f.service->SetUserNames("alice", "");
        f.service->SetGatewayUser("bob", 0);
        f.service->m_signIn.SetPromptGateway("gw.example");
        CKovGateway gateway(f.service, "gw.example");
        f.service->CheckPrivateHeader(c.header.c_str(), c.fromGateway ? &gateway : nullptr);

        f.service->SendResponseToClient(0, c.kind);
        ASSERT_EQ(f.agent.prompts.size(), 1u);
        EXPECT_EQ(f.agent.prompts[0].rfind(c.shown, 0), 0u) << f.agent.prompts[0];

        // Told once: the next reply of the kind asks as after any refusal.
        if (c.header.find("change-password-failed") == std::string::npos)
            continue;
        f.agent.prompts.clear();
        f.service->SendResponseToClient(0, c.kind);
        ASSERT_EQ(f.agent.prompts.size(), 1u);
        EXPECT_EQ(f.agent.prompts[0].rfind(c.kind == kPortal ? "portal:" : "gateway:", 0), 0u) << f.agent.prompts[0];
    }
}

}  // namespace
