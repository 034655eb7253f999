// A password change that the gateway confirms: the new password the agent
// sent becomes the current and the saved password of the service.
#include <gtest/gtest.h>

#include <string>

#include "CObjDB.h"
#include "conversation_test_support.h"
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
    EXPECT_TRUE(f_.service->m_bNewPassword);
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

}  // namespace
