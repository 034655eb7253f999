// A gateway login waiting for the agent's answer: the prompt answered on the
// login's own thread while it holds the request lock, another thread taking
// the lock during the wait, and a cancel ending the wait.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "gateway/CKovGateway.h"
#include "CObjDB.h"
#include "conversation_test_support.h"
#include "kov_server_msg.h"
#include "service/kov_agent_request.h"

namespace {

class ChallengeTest : public ::testing::Test {
protected:
    kovtest::ConversationFixture f_;
    CKovGateway gateway_{nullptr, "gw.example"};
};

TEST_F(ChallengeTest, CredentialPromptOnTheLockHoldingThreadCompletes) {
    f_.agent.dispatch = true;  // the reply runs the prompt on this thread
    CKovRequestLockGuard outer(f_.service->GetRequestLock());
    CKovRequestLockGuard inner(f_.service->GetRequestLock());
    EXPECT_EQ(f_.service->HandleGatewayChallenge(&gateway_, KOV_SERVER_INVALID_GATEWAY_CREDENTIAL), 0);
    EXPECT_TRUE(f_.service->GetRequestLock().owned_by_caller());
    EXPECT_STREQ(f_.service->m_user.GetUserNameRaw(), "alice");
    EXPECT_STREQ(f_.service->GetGatewayPassword().c_str(), "secret");
}

TEST_F(ChallengeTest, ChallengeRoundTripWithAScriptedCode) {
    f_.agent.dispatch = true;
    f_.agent.challengeCode = "12 34&";
    f_.service->m_signIn.SetChallengeMessage("Enter the code");
    CKovRequestLockGuard lock(f_.service->GetRequestLock());
    EXPECT_EQ(f_.service->HandleGatewayChallenge(&gateway_, KOV_SERVER_CHALLENGE), 0);
    ASSERT_EQ(f_.agent.prompts.size(), 1u);
    EXPECT_EQ(f_.agent.prompts[0], "challenge:Enter the code");
    EXPECT_STREQ(f_.service->GetGatewayPassword().c_str(), "12+34%26");
    EXPECT_FALSE(f_.service->m_credentials.m_bGatewayChallenge.load());
}

TEST_F(ChallengeTest, TheWaitReallyLeavesTheLockAndAnAnswerFromAnotherThreadEndsIt) {
    std::promise<int> result;
    std::thread login([&] {
        CKovRequestLockGuard outer(f_.service->GetRequestLock());
        CKovRequestLockGuard inner(f_.service->GetRequestLock());
        result.set_value(f_.service->HandleGatewayChallenge(&gateway_, KOV_SERVER_INVALID_GATEWAY_CREDENTIAL));
    });
    // The answer takes the request lock: it gets it only if the wait left
    // both levels.
    while (f_.agent.Replies().empty())
        std::this_thread::yield();
    CObjDB answer;
    ASSERT_TRUE(answer.SetDoc("<request><type>invalid-gateway-credential</type><user>bob</user>"
                              "<passwd>#pw</passwd><manual>no</manual><new-password>#</new-password></request>"));
    EXPECT_EQ(f_.service->ProcessServerInvalidGatewayCredential(0, kov_gateway_answer_from_request(answer)), 0);
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);  // a safety net
    EXPECT_EQ(future.get(), 0);
    login.join();
    EXPECT_FALSE(f_.service->IsChangingPassword()) << "\"#\" alone is no new password";
}

TEST_F(ChallengeTest, CancelledPromptEndsTheLogin) {
    f_.agent.dispatch = true;
    f_.agent.answerYes = false;
    CKovRequestLockGuard lock(f_.service->GetRequestLock());
    EXPECT_EQ(f_.service->HandleGatewayChallenge(&gateway_, KOV_SERVER_INVALID_GATEWAY_CREDENTIAL), 1);
    f_.agent.challengeCode.clear();
    f_.agent.finished.clear();
    f_.service->SetLastError("", 0, nullptr, nullptr);
    EXPECT_EQ(f_.service->HandleGatewayChallenge(&gateway_, KOV_SERVER_CHALLENGE), 1);
    // The connect's ending names the gateway and the cancel.
    EXPECT_STREQ(f_.service->GetLastError().c_str(), "the sign-in at gateway gw.example was cancelled");
    EXPECT_TRUE(f_.agent.finished.empty()) << "another gateway may still be tried";
}

}  // namespace
