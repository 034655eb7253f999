// How a connect ends when the portal or the gateway refuses a login or a
// password change, or a prompt of the sign-in gets no answer: tirnel-host
// as built (memory channel) in a network namespace of this test's own,
// against the test portal and gateway on 10.200.1.2:443 there. Every such
// ending ends the connect (nothing waits for an answer that never comes)
// and its last line names what happened: the refusal of the login or of
// the new password (with the gateway's code and message), the cancelled
// sign-in, or the new password nothing could ask for.
#include <gtest/gtest.h>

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

// The answers of one password-change prompt: the current password and the
// new one twice.
std::string change_answers() {
    return std::string("text ") + kPassword + "\ntext " + kNewPassword + "\ntext " + kNewPassword + "\n";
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

}  // namespace
