// The agent side of the conversation: replies dispatched by type to their
// handlers, and the requests the agent builds arriving with exact values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "config/CKovPortalCfg.h"
#include "TirnelImpl_portal_login.h"
#include "conversation_test_support.h"
#include "kov_server_msg.h"

namespace {

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override { f_.agent.dispatch = true; }
    kovtest::ConversationFixture f_;
};

TEST_F(DispatchTest, EachTypeReachesItsHandlerAndAgentConfigRunsAfterEach) {
    struct Case {
        const char* reply;
        const char* expectPrompt;  // prefix of the prompt shown, or null
    };
    const Case cases[] = {
        {"<response><type>user_credential</type><user-name>u</user-name>"
         "<authentication-message>Enter login credentials</authentication-message></response>",
         "portal:L[Authentication Failed]. L[Collect Credential]:u"},
        {"<response><type>portal-certificate-verification</type><error-code>9</error-code></response>", "cert:"},
        {"<response><type>invalid-gateway-credential</type><gateway>gw1</gateway></response>", "gateway:gw1:"},
        {"<response><type>challenge</type><respmsg>code?</respmsg></response>", "challenge:code?"},
        {"<response><type>status</type></response>", nullptr},
        {"<response><type>Status</type></response>", nullptr},
        {"<response><type>USER_CREDENTIAL</type></response>", nullptr},
    };
    f_.service->SetPortal("portal.example");
    for (const Case& c : cases) {
        f_.agent.prompts.clear();
        f_.service->SetCanIgnoreInvalidServerCert(true);
        std::string text = c.reply;
        text.insert(text.size() - std::strlen("</response>"),
                    "<agent-config><can-continue-if-portal-cert-invalid>no</can-continue-if-portal-cert-invalid>"
                    "</agent-config>");
        EXPECT_EQ(SendResponseToQva(text.c_str()), 0) << c.reply;
        if (c.expectPrompt) {
            ASSERT_EQ(f_.agent.prompts.size(), 1u) << c.reply;
            EXPECT_EQ(f_.agent.prompts[0].rfind(c.expectPrompt, 0), 0u) << f_.agent.prompts[0];
        } else {
            EXPECT_TRUE(f_.agent.prompts.empty()) << c.reply;
        }
        EXPECT_FALSE(f_.service->CanIgnoreInvalidServerCert()) << "agent-config after " << c.reply;
    }

    // The challenge without a code ended the sign-in.
    EXPECT_EQ(f_.agent.finished, std::vector<std::string>{"fail:the sign-in at portal portal.example was cancelled"});
    f_.agent.finished.clear();
    // hip: the credential policy; portal: the status; change-password-result.
    EXPECT_EQ(SendResponseToQva("<response><type>hip</type><agent-config><save-user-credentials>2"
                                "</save-user-credentials><portal-2fa>yes</portal-2fa></agent-config></response>"),
              0);
    EXPECT_EQ(f_.service->GetAuthTypes(), 0x41);
    EXPECT_EQ(SendResponseToQva("<response><type>portal</type><portal-status>Invalid portal</portal-status></response>"),
              0);
    ASSERT_EQ(f_.agent.finished.size(), 1u);
    EXPECT_EQ(f_.agent.finished[0], "fail:Could not connect to portal");
    f_.agent.newPassword = "n";
    f_.agent.password = "p";
    EXPECT_EQ(SendResponseToQva("<response><type>change-password-result</type></response>"), 0);
    EXPECT_TRUE(f_.agent.newPassword.empty() && f_.agent.password.empty());
}

TEST_F(DispatchTest, RefusedRepliesRunNoHandler) {
    EXPECT_EQ(SendResponseToQva(nullptr), -1);
    EXPECT_EQ(SendResponseToQva("<response><type>user_credential</type></html></response>"), -1);
    EXPECT_EQ(SendResponseToQva("<response><type></type></response>"), -1);
    EXPECT_EQ(SendResponseToQva("<response><type>user_credential"), -1);
    EXPECT_TRUE(f_.agent.prompts.empty());
}

// Values that would break a request built by plain concatenation.
const char* const kHostile[] = {"& < > \" '", "</html>", "a&amp;b", "]]><x>"};

TEST_F(DispatchTest, HostileValuesThroughTheGatewayCredentialRequest) {
    auto* cfg = new CKovPortalCfg();
    cfg->SetAttrValue("save-gateway-password", "yes");
    f_.service->SetPortalConfig(cfg);
    std::vector<std::string> values(std::begin(kHostile), std::end(kHostile));
    values.push_back(std::string(1500, 'p'));
    for (const std::string& value : values) {
        f_.agent.scriptUser = "dom\\" + value;
        f_.agent.scriptPassword = value;
        f_.agent.scriptNewPassword = value;
        f_.service->HandleInvalidGatewayCredential(nullptr);
        char expected[8192];
        ASSERT_TRUE(f_.service->UrlEncode(value.c_str(), expected, sizeof expected));
        EXPECT_STREQ(f_.service->GetGatewayPassword().c_str(), expected) << value;
        EXPECT_EQ(f_.service->GetPasswordText(), expected) << value;
        EXPECT_EQ(f_.service->m_credentials.GetNewPasswordText().text, value);
        EXPECT_TRUE(f_.service->IsChangingPassword());
        EXPECT_EQ(std::string(f_.service->m_user.GetUserNameRaw()), kov_util_xml_escape(value.substr(0, 255).c_str()));
        EXPECT_STREQ(f_.service->DomainRaw(), "dom");
    }
    // No new password: no change is pending any more.
    f_.agent.scriptNewPassword.clear();
    f_.service->HandleInvalidGatewayCredential(nullptr);
    EXPECT_FALSE(f_.service->IsChangingPassword());
}

TEST_F(DispatchTest, HostileValuesThroughThePortalLoginAndTheChallengeAnswer) {
    std::vector<std::string> values(std::begin(kHostile), std::end(kHostile));
    values.push_back(std::string(1500, 'p'));
    for (const std::string& value : values) {
        // The plug-in's own login hands every value over as it is: no text
        // to escape, no marker to add or drop.
        PortalLoginCredential in;
        in.portal = "portal&" + value;
        in.user = value;
        in.password = value;
        in.newPassword = "#" + value;
        in.path = "/state";
        const KovLoginInputs inputs = kov_plugin_login_inputs(std::move(in), true);
        EXPECT_EQ(inputs.portal, "portal&" + value);
        EXPECT_EQ(inputs.user, value);
        EXPECT_EQ(inputs.savedUser, value);
        ASSERT_TRUE(inputs.password && inputs.savedPassword && inputs.newPassword);
        EXPECT_EQ(inputs.password->text, value);
        EXPECT_EQ(inputs.savedPassword->text, value);
        EXPECT_EQ(inputs.newPassword->text, "#" + value);

        // The challenge answer for a pending gateway challenge.
        f_.service->m_credentials.m_bGatewayChallenge = true;
        f_.agent.challengeCode = value;
        EXPECT_EQ(SendResponseToQva("<response><type>challenge</type><respmsg>m</respmsg></response>"), 0);
        char expected[8192];
        ASSERT_TRUE(f_.service->UrlEncode(value.c_str(), expected, sizeof expected));
        EXPECT_STREQ(f_.service->GetGatewayPassword().c_str(), expected) << value;
        EXPECT_TRUE(f_.service->m_hChallengeEvent->is_set());
    }
}

// Every prompt of a portal login that the user refuses or cancels, and every
// login again that fails at once, ends the waiting connect with a failure;
// nothing is left waiting for an outcome.
TEST_F(DispatchTest, RefusalsCancelsAndFailedLoginsReportTheOutcome) {
    struct Case {
        const char* what;
        const char* reply;
        bool answer;
        int loginResult;
        size_t logins;
        const char* outcome;
        bool newPassword = false;  // the reply answers a login that gave a new password
    };
    const char* const kCert = "<response><type>portal-certificate-verification</type><error-code>8</error-code></response>";
    const char* const kCredential =
        "<response><type>user_credential</type><user-name>u</user-name></response>";
    const char* const kExpired = "<response><type>user_credential</type><user-name>u</user-name>"
                                 "<auth-failed-password-expired>yes</auth-failed-password-expired></response>";
    const char* const kChangeFailed = "<response><type>user_credential</type><user-name>u</user-name>"
                                      "<auth-failed-change-password-failed>true</auth-failed-change-password-failed>"
                                      "<change-password-err-code>648</change-password-err-code></response>";
    const char* const kChangeError = "<response><type>user_credential</type><user-name>u</user-name>"
                                     "<auth-failed-change-password-failed>true</auth-failed-change-password-failed>"
                                     "<change-password-err-code>700</change-password-err-code></response>";
    const Case cases[] = {
        // The refusal's ending is its text with the portal in it.
        {"certificate refused", kCert, false, 0, 0, "fail:L[Portal Cert Refused]"},
        {"credential prompt cancelled", kCredential, false, 0, 0, "fail:Login Cancelled"},
        {"expired password change cancelled", kExpired, false, 0, 0, "fail:Login Cancelled"},
        {"failed change asked again, cancelled", kChangeFailed, false, 0, 0, "fail:Login Cancelled"},
        {"certificate accepted, login fails", kCert, true, -1, 1, "fail:Cannot setup VPN connection!"},
        {"credential given, login fails", kCredential, true, -1, 1, "fail:Cannot setup VPN connection!"},
        {"password changed, login fails", kExpired, true, -1, 1, "fail:Cannot setup VPN connection!"},
        {"change error shown, login fails", kChangeError, true, -1, 1, "fail:Cannot setup VPN connection!", true},
        {"change error after a login without a change", kChangeError, true, 0, 0,
         "fail:the portal refused the login (code 700)"},
        {"certificate accepted, login runs", kCert, true, 0, 1, nullptr},
        {"credential given, login runs", kCredential, true, 0, 1, nullptr},
    };
    for (const Case& c : cases) {
        f_.service->SetCanIgnoreInvalidServerCert(true);
        f_.agent.answerYes = c.answer;
        f_.agent.loginResult = c.loginResult;
        f_.agent.logins.clear();
        f_.agent.finished.clear();
        if (c.newPassword) {
            // Delivered while the login it answers runs, as the service does.
            f_.service->RunPortalLogins(KovPortalLoginRounds::Round(), [&](const KovPortalLoginRounds::Round&) {
                KovPortalLoginRounds::NoteNewPassword(true);
                EXPECT_EQ(SendResponseToQva(c.reply), 0) << c.what;
                return 0;
            });
        } else {
            EXPECT_EQ(SendResponseToQva(c.reply), 0) << c.what;
        }
        EXPECT_EQ(f_.agent.logins.size(), c.logins) << c.what;
        if (c.outcome)
            EXPECT_EQ(f_.agent.finished, std::vector<std::string>{c.outcome}) << c.what;
        else
            EXPECT_TRUE(f_.agent.finished.empty()) << c.what;
    }
}

// The portal logins of a connect as the plug-in runs them: a login that an
// answer asks for runs once the login that answer belongs to has returned,
// never inside that answer's delivery, and a connect runs at most
// KovPortalLoginRounds::kMaxLogins logins while the portal takes none. A
// change refused with a code other than 648 and 691 leads to another login
// only after a login that gave a new password (a connect whose logins are
// spent so names the last such refusal); after one that gave none, the
// connect ends naming the refusal and its code.
TEST(PortalLoginRounds, AnswersLogInAgainOneAfterAnotherAndBounded) {
    constexpr size_t kMax = KovPortalLoginRounds::kMaxLogins;
    const std::string spent = "fail:the portal took none of 10 logins; no more are tried";
    const std::string k709 = "<response><type>user_credential</type><user-name>u</user-name>"
                             "<auth-failed-change-password-failed>true</auth-failed-change-password-failed>"
                             "<change-password-err-code>709</change-password-err-code>"
                             "<change-password-err-msg>Used 648 times</change-password-err-msg></response>";
    const struct {
        const char* what;
        std::string reply;  // the answer to every login
        bool newPassword;   // every login gives a new password
        size_t logins;
        std::string outcome;
    } cases[] = {
        {"709 after a login without a new password", k709, false, 1,
         "fail:the portal refused the login (code 709: Used 648 times)"},
        {"709 after a login with a new password", k709, true, kMax,
         "fail:the portal refused the new password (code 709: Used 648 times) and took none of 10 logins; no more "
         "are tried"},
        {"the certificate accepted each time",
         "<response><type>portal-certificate-verification</type><error-code>8</error-code></response>", false, kMax,
         spent},
        {"the credentials given each time", "<response><type>user_credential</type><user-name>u</user-name></response>",
         false, 1 + CKovMSServiceWin10::kPortalCredentialAttempts,
         "fail:the portal refused the user name or password"},
        // Each answer's login carries the code as its password.
        {"the challenge answered each time", "<response><type>challenge</type><respmsg>code?</respmsg></response>",
         false, kMax, spent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kovtest::ConversationFixture f;
        f.agent.dispatch = true;
        f.service->SetCanIgnoreInvalidServerCert(true);
        size_t ran = 0;
        int depth = 0;
        int deepest = 0;
        // One login: the portal's answer is delivered while it runs.
        const KovPortalLoginRounds::Login login = [&](const KovPortalLoginRounds::Round&) {
            ++ran;
            deepest = std::max(deepest, ++depth);
            KovPortalLoginRounds::NoteNewPassword(c.newPassword);
            EXPECT_EQ(f.agent.SendResponseToQva(c.reply.c_str()), 0);
            --depth;
            return 0;
        };
        f.agent.onLogin = [&](bool verify) {
            KovPortalLoginRounds::Round round;
            round.verifyCertificate = verify;
            return f.service->RunPortalLogins(std::move(round), login);
        };
        f.agent.challengeCode = "42 42";
        f.service->onPortalLogin = [&] {
            EXPECT_TRUE(f.service->m_credentials.m_bPortalChallengeInProgress.load());
            EXPECT_STREQ(f.service->GetGatewayPassword().c_str(), "42+42");
            return login(KovPortalLoginRounds::Round());
        };
        KovPortalLoginRounds::Round first;
        first.verifyCertificate = true;
        const int result = f.service->RunPortalLogins(std::move(first), login);
        EXPECT_EQ(ran, c.logins);
        EXPECT_EQ(deepest, 1) << "a login ran inside the delivery of an answer";
        EXPECT_EQ(f.agent.finished, std::vector<std::string>{c.outcome});
        EXPECT_EQ(result, c.outcome.ends_with("no more are tried") ? -1 : 0);
        EXPECT_FALSE(KovPortalLoginRounds::LoginGaveNewPassword()) << "outside a login";

        // The next connect's first login (it checks the certificate), and a
        // login the portal accepts, start the count again.
        f.agent.finished.clear();
        const KovPortalLoginRounds::Login once = [&](const KovPortalLoginRounds::Round&) {
            ++ran;
            return 0;
        };
        KovPortalLoginRounds::Round next_connect;
        next_connect.verifyCertificate = true;
        for (int i = 0; i < 2; ++i) {
            ran = 0;
            EXPECT_EQ(f.service->RunPortalLogins(next_connect, once), 0);
            EXPECT_EQ(ran, 1u);
        }
        for (size_t i = 1; i < kMax; ++i)  // the connect's logins are spent
            EXPECT_EQ(f.service->RunPortalLogins(KovPortalLoginRounds::Round(), once), 0);
        EXPECT_EQ(SendResponseToQva("<response><type>hip</type><agent-config/></response>"), 0);
        ran = 0;
        EXPECT_EQ(f.service->RunPortalLogins(KovPortalLoginRounds::Round(), once), 0);
        EXPECT_EQ(ran, 1u);
        EXPECT_TRUE(f.agent.finished.empty());
    }
}

TEST_F(DispatchTest, CancelledPromptsEndTheAttempt) {
    f_.agent.answerYes = false;
    SendResponseToQva("<response><type>user_credential</type><user-name>u</user-name>"
                      "<auth-failed-password-expired>TRUE</auth-failed-password-expired></response>");
    EXPECT_TRUE(f_.agent.logins.empty()) << "no new login with the expired password";

    f_.service->m_hGatewayLoginCancelEvent->reset();
    SendResponseToQva("<response><type>invalid-gateway-credential</type><gateway>g</gateway></response>");
    EXPECT_TRUE(f_.service->m_hGatewayLoginCancelEvent->is_set());

    // A gateway's challenge: the login waiting for the code ends.
    f_.service->m_hGatewayLoginCancelEvent->reset();
    f_.agent.challengeCode.clear();
    f_.service->m_credentials.m_bGatewayChallenge = true;
    SendResponseToQva("<response><type>challenge</type></response>");
    EXPECT_TRUE(f_.service->m_hGatewayLoginCancelEvent->is_set());

    // The portal's: the connect ends, naming the portal; no login follows.
    f_.agent.finished.clear();
    f_.service->SetPortal("portal.example");
    SendResponseToQva("<response><type>challenge</type></response>");
    EXPECT_EQ(f_.agent.finished, std::vector<std::string>{"fail:the sign-in at portal portal.example was cancelled"});
    EXPECT_TRUE(f_.agent.logins.empty());
}

}  // namespace
