// How a connect ends when the portal or the gateway refuses a login or a
// password change, or a prompt of the sign-in gets no answer: tirnel-host
// as built (memory channel) in a network namespace of this test's own,
// against the test portal and gateway on 10.200.1.2:443 there. Every such
// ending ends the connect (nothing waits for an answer that never comes)
// and its last line names what happened: the refusal of the login or of
// the new password (with the gateway's code and message), the cancelled
// sign-in, or the new password nothing could ask for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "host_netns_connect.h"

namespace {

using kovtest::ends_with;
using kovtest::HostRun;
using kovtest::kNetnsPeerAddress;
using kovtest::PeerRequest;

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "refusal-Secret-4e7";
constexpr char kNewPassword[] = "refusal-New-9b2";
// The gateway as the portal's configuration describes it.
constexpr char kGatewayName[] = "Test gateway";
// The credential prompts a connect shows for logins the portal refuses.
constexpr size_t kCredentialPrompts = 3;
// The logins a connect runs while the portal takes none.
constexpr size_t kPortalLogins = 10;
// A new password is no answer the profile holds.
constexpr char kNoTerminal[] = "there is no terminal to ask (answer it with --prompts)";

// The answers of one password-change prompt: the current password and the
// new one twice.
std::string change_answers() {
    return std::string("text ") + kPassword + "\ntext " + kNewPassword + "\ntext " + kNewPassword + "\n";
}

// A refused gateway login: status 512 with the reason in the private header.
std::string refused_gateway_logins(int n) {
    std::string list;
    for (int i = 0; i < n; ++i)
        list += std::string(i ? ", " : "") + "{\"status\": 512, \"headers\": [[\"X-Private-Kov-Sslvpn\", \"auth-failed\"]]}";
    return "{\"answers\": {\"/ssl-vpn/login.esp\": [" + list + "]}}";
}

class LoginRefusalCauses : public kovtest::HostNetnsConnect {
protected:
    void StartPeer(const std::string& script, std::vector<std::pair<std::string, std::string>> sets = {}) {
        peer_.reset();
        HostNetnsConnect::StartPeer(script, std::move(sets), {{kUser, kPassword}});
    }

    // The host with the profile's credentials and the prompts (none: no
    // terminal), to its end.
    HostRun Run(const std::optional<std::string>& prompts) {
        EXPECT_TRUE(StartHost(kovtest::host_profile(kNetnsPeerAddress, kUser, kPassword), prompts));
        return FinishHost();
    }
};

// The portal refuses a login saying that a password change failed, in a
// header without a code ("auth-failed-change-password-failed:648", no
// "="): with or without a change in that login, it is a refused login.
// The credential prompt comes again, and a connect whose prompt gets no
// answer ends naming the portal's refusal.
TEST_F(LoginRefusalCauses, PortalRefusalWithoutACodeIsARefusedLogin) {
    const char* const refusal = "auth-failed-change-password-failed:648";
    const std::string refused = ": the portal refused the user name or password";
    struct Case {
        const char* name;
        std::string script;
        std::optional<std::string> prompts;
        std::vector<std::string> passwords;  // of the portal's logins, in order
        std::vector<std::string> new_passwords;
    } cases[] = {
        {"no change, no terminal", std::string("{\"portal\": {\"refuse\": \"") + refusal + "\"}}", std::nullopt,
         {kPassword}, {""}},
        {"no change, the prompt answered twice",
         std::string("{\"portal\": {\"refuse\": \"") + refusal + "\"}}",
         std::string("text ") + kUser + "\ntext again-1\ntext " + kUser + "\ntext again-2\n",
         {kPassword, "again-1", "again-2"}, {"", "", ""}},
        {"a change refused", std::string("{\"portal\": {\"password-expired\": true, \"change-refusal\": \"") +
                                 refusal + "\"}}",
         change_answers(), {kPassword, kPassword}, {"", kNewPassword}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(StartPeer(c.script));
        HostRun run = Run(c.prompts);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(ends_with(run.last_line, refused)) << run.err;
        std::vector<std::string> passwords;
        std::vector<std::string> new_passwords;
        for (const PeerRequest& login : Requests("/tavro/getconfig.esp")) {
            passwords.push_back(login.field("passwd"));
            new_passwords.push_back(login.field("new-passwd"));
            EXPECT_EQ(login.answer_status, 512);
        }
        EXPECT_EQ(passwords, c.passwords) << run.err;
        EXPECT_EQ(new_passwords, c.new_passwords) << run.err;
        EXPECT_TRUE(Requests("/ssl-vpn/login.esp").empty());
    }
}

// The portal refuses every login saying that a password change failed with
// a code other than 648 and 691. Where no login asked for a change, the
// digits of its message or a code that only holds them ("0648") make it no
// expired password: it is a refused login, whose ending names the portal's
// code and message (the message as long as the portal's header keeps it,
// its control characters escaped). Where each change is refused, each is
// followed by a login without it, which asks for another new password.
// Either way the connect ends after a few logins naming why, each login run
// after the one before returned (the peer counts them; a host that logged
// in again inside each refusal's delivery went on until its stack ran out).
TEST_F(LoginRefusalCauses, PortalChangeRefusalsEndTheConnectAfterAFewLogins) {
    const std::string refused_709 = ": the portal refused the login (code 709: Used 648 times)";
    const std::string refused_0648 = ": the portal refused the login (code 0648: x)";
    // A NEL (U+0085, written as the header's two bytes) and 300 more
    // characters, of which the header's 255 bytes keep 253.
    const std::string long_message = "\\u00c2\\u0085" + std::string(300, 'y');
    const std::string refused_long = ": the portal refused the login (code 709: \\u0085" + std::string(253, 'y') + ")";
    const std::string credential_answers = std::string("text ") + kUser + "\ntext again-1\ntext " + kUser +
                                           "\ntext again-2\ntext " + kUser + "\ntext again-3\ntext " + kUser +
                                           "\ntext again-4\n";
    std::string change_every_time;
    for (int i = 0; i < 12; ++i)
        change_every_time += change_answers();
    auto refuse_every_login = [](const std::string& refusal) {
        return "{\"portal\": {\"refuse\": \"" + refusal + "\"}}";
    };
    struct Case {
        const char* name;
        std::string script;
        std::optional<std::string> prompts;
        size_t logins;  // the portal's logins: the first and one per answer
        std::string cause;
    } cases[] = {
        {"709, 648 in its message, no terminal",
         refuse_every_login("auth-failed-change-password-failed:709=Used 648 times"), std::nullopt, 1, refused_709},
        {"0648, no terminal", refuse_every_login("auth-failed-change-password-failed:0648=x"), std::nullopt, 1,
         refused_0648},
        {"709, a long message with a control character, no terminal",
         refuse_every_login("auth-failed-change-password-failed:709=" + long_message), std::nullopt, 1,
         refused_long},
        {"709, 648 in its message, the prompt answered",
         refuse_every_login("auth-failed-change-password-failed:709=Used 648 times"), credential_answers,
         1 + kCredentialPrompts, refused_709},
        {"0648, the prompt answered", refuse_every_login("auth-failed-change-password-failed:0648=x"),
         credential_answers, 1 + kCredentialPrompts, refused_0648},
        // The last refusal names the reason: a plain one after it names none.
        {"709 first, then refused passwords, the prompt answered",
         "{\"answers\": {\"/tavro/getconfig.esp\": [{\"status\": 512, \"headers\": [[\"X-Private-Kov-Tavro\", "
         "\"auth-failed-change-password-failed:709=Used 648 times\"]]}]}}",
         credential_answers, 1 + kCredentialPrompts, ": the portal refused the user name or password"},
        {"every change refused with 709",
         "{\"portal\": {\"password-expired\": true, \"change-refusal\": "
         "\"auth-failed-change-password-failed:709=Too short\"}}",
         change_every_time, kPortalLogins,
         ": the portal refused the new password (code 709: Too short) and took none of 10 logins; no more are "
         "tried"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(StartPeer(c.script));
        ASSERT_TRUE(StartHost(kovtest::host_profile(kNetnsPeerAddress, kUser, kPassword), c.prompts));
        // The host ends by itself; one that logs in on and on is stopped
        // once it has passed the logins this case allows.
        EXPECT_TRUE(kovtest::wait_until(
            [&] { return !host_.running() || Requests("/tavro/getconfig.esp").size() > c.logins + 8; },
            std::chrono::minutes(3)));
        const bool ended = !host_.running();
        if (!ended)
            host_.send_signal(SIGINT);
        HostRun run = FinishHost();
        EXPECT_TRUE(ended) << "the connect did not end by itself";
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(ends_with(run.last_line, c.cause)) << run.err;
        EXPECT_EQ(Requests("/tavro/getconfig.esp").size(), c.logins) << run.err;
        EXPECT_TRUE(Requests("/ssl-vpn/login.esp").empty());
    }
}

// The endings of a gateway login that the gateway or the user ends, each
// named: a new password the gateway refuses (its code and message; also
// when it asks for another new password that nothing answers), a
// credential or password-change prompt the user cancels, credentials the
// gateway refuses with no terminal to ask again (each of these with the
// gateway named by its address, as the connect's other lines name it), and
// a new password asked for where nothing can answer (the portal's as well,
// and its refusal of a new password).
TEST_F(LoginRefusalCauses, GatewayEndingsNameWhatHappened) {
    const std::string gateway = std::string("gateway ") + kGatewayName;
    const std::string address = std::string("gateway ") + kNetnsPeerAddress;
    const std::vector<std::pair<std::string, std::string>> expired = {{"gateway.password-expired", "on"}};
    std::vector<std::pair<std::string, std::string>> refused_change = expired;
    refused_change.insert(refused_change.end(),
                          {{"gateway.change-refusal", "709"}, {"gateway.change-refusal-message", "Too short"}});
    std::vector<std::pair<std::string, std::string>> refused_691 = expired;
    refused_691.insert(refused_691.end(),
                       {{"gateway.change-refusal", "691"}, {"gateway.change-refusal-message", "Not this one"}});
    struct Case {
        const char* name;
        std::string script;
        std::vector<std::pair<std::string, std::string>> sets;
        std::optional<std::string> prompts;
        std::string cause;
    } cases[] = {
        {"new password refused", "{}", refused_change, change_answers(),
         ": " + address + " refused the new password (code 709: Too short)"},
        {"new password refused with 691, the script spent", "{}", refused_691, change_answers(),
         ": " + address +
             " refused the new password (code 691: Not this one) and asked for another, and the prompt script has "
             "no answer left"},
        {"credential prompt cancelled", refused_gateway_logins(8), {}, "cancel\n",
         ": the sign-in at " + address + " was cancelled"},
        {"password-change prompt cancelled", "{}", expired, "cancel\n",
         ": the sign-in at " + address + " was cancelled"},
        {"refused credentials, no terminal", refused_gateway_logins(8), {}, std::nullopt,
         ": " + address + " refused the user name or password"},
        {"expired, no terminal", "{}", expired, std::nullopt,
         ": " + gateway + " asked for a new password and " + kNoTerminal},
        {"expired, the script spent", "{}", expired, "",
         ": " + gateway + " asked for a new password and the prompt script has no answer left"},
        {"portal's password expired, no terminal", "{\"portal\": {\"password-expired\": true}}", {}, std::nullopt,
         std::string(": the portal asked for a new password and ") + kNoTerminal},
        {"portal's new password refused with 691, the script spent",
         "{\"portal\": {\"password-expired\": true, \"change-refusal\": "
         "\"auth-failed-change-password-failed:691=Not this one\"}}",
         {}, change_answers(),
         ": the portal refused the new password (code 691: Not this one) and asked for another, and the prompt "
         "script has no answer left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(StartPeer(c.script, c.sets));
        HostRun run = Run(c.prompts);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(ends_with(run.last_line, c.cause)) << run.err;
        EXPECT_EQ(run.err.find(kNewPassword), std::string::npos);
    }
}

// A change the gateway makes is the user's password from then on: the next
// connect logs in to the portal with it, without a prompt.
TEST_F(LoginRefusalCauses, ChangeTheGatewayMadeServesTheNextConnect) {
    ASSERT_NO_FATAL_FAILURE(StartPeer("{}", {{"gateway.password-expired", "on"}}));
    ASSERT_TRUE(StartHost(kovtest::host_profile(kNetnsPeerAddress, kUser, kPassword), change_answers()));
    HostRun changed = RunUntilGatewayLogin();
    std::vector<std::string> sent;
    for (const PeerRequest& login : Requests("/ssl-vpn/login.esp"))
        sent.push_back(login.field("new-passwd"));
    EXPECT_NE(std::find(sent.begin(), sent.end(), kNewPassword), sent.end()) << changed.err;

    const size_t before = Requests("/tavro/getconfig.esp").size();
    ASSERT_TRUE(StartHost(kovtest::host_profile(kNetnsPeerAddress, kUser, kPassword), ""));
    ASSERT_TRUE(kovtest::wait_until(
        [&] { return Requests("/tavro/getconfig.esp").size() > before || !host_.running(); }, std::chrono::minutes(3)));
    if (host_.running())
        host_.send_signal(SIGINT);
    HostRun next = FinishHost();
    std::vector<PeerRequest> logins = Requests("/tavro/getconfig.esp");
    ASSERT_GT(logins.size(), before) << next.err;
    EXPECT_EQ(logins[before].field("passwd"), kNewPassword) << next.err;
    EXPECT_EQ(logins[before].answer_status, 200) << next.err;
}

}  // namespace
