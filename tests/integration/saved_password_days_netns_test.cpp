// A password saved on one day meets the servers on the days after it, with
// tirnel-host as built against the test portal and gateway: the user types
// the credentials on the first day and the portal's configuration saves
// them. On a later day the gateway says the password has expired: the
// change, answered by a prompt script or at the terminal, reaches the
// gateway with the user the login used, and the new password is the saved
// one from then on (the day after, a connect without a terminal asks
// nothing). A saved password the portal refuses, or one that cannot be
// read, is named as such where the user reads it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "saved_password_connect.h"
#include "terminal_host.h"
#include "test_support.h"

namespace {

using kovtest::ends_with;
using kovtest::PeerRequest;
using kovtest::TerminalHost;

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "First-Day-Secret-3c8";
constexpr char kNewPassword[] = "Changed-Secret-5f1";

class SavedPasswordDays : public kovtest::SavedPasswordConnect {
protected:
    void TearDown() override { host_.stop(); }

    // The first day: the user types the credentials, the portal's
    // configuration saves them, the connect works.
    void SaveOnTheFirstDay() {
        ASSERT_NO_FATAL_FAILURE(StartPeer("{}", {}, {{kUser, kPassword}}));
        const Outcome first = Connect(TypedCredentials(kUser, kPassword));
        ASSERT_TRUE(first.reached_gateway) << first.run.err;
        ASSERT_TRUE(kovtest::file_exists(Vault())) << first.run.err;
    }

    // The gateway's password has expired: its next login with the password
    // is refused until one changes it.
    void ExpireTheGatewayPassword() {
        peer_.reset();
        ASSERT_NO_FATAL_FAILURE(StartPeer("{}", {{"gateway.password-expired", "on"}}, {{kUser, kPassword}}));
    }

    // The day of the change went as it should: the portal took the saved
    // password, the gateway got the change with the user, the old password
    // and the new one, and logged the connect in. The day after, a connect
    // without a terminal logs in with the new password and asks nothing.
    void ExpectTheChangeServesTheNextDay(const Outcome& changed) {
        EXPECT_TRUE(changed.reached_gateway) << changed.run.err;
        EXPECT_EQ(changed.portal_password, kPassword) << changed.run.err;
        std::vector<PeerRequest> changes;
        for (const PeerRequest& login : Requests("/ssl-vpn/login.esp"))
            if (!login.field("new-passwd").empty())
                changes.push_back(login);
        ASSERT_EQ(changes.size(), 1u) << changed.run.err;
        EXPECT_EQ(changes[0].field("user"), kUser);
        EXPECT_EQ(changes[0].field("passwd"), kPassword);
        EXPECT_EQ(changes[0].field("new-passwd"), kNewPassword);
        EXPECT_EQ(changes[0].answer_status, 200);
        EXPECT_EQ(changed.run.err.find(kNewPassword), std::string::npos);

        const Outcome next = Connect(std::nullopt);
        EXPECT_TRUE(next.reached_gateway) << next.run.err;
        EXPECT_EQ(next.portal_password, kNewPassword) << next.run.err;
        EXPECT_EQ(Requests("/ssl-vpn/login.esp").back().field("passwd"), kNewPassword) << next.run.err;
        EXPECT_EQ(next.run.err.find("asked"), std::string::npos) << next.run.err;
    }
};

// The change answered by the prompt script: the current password and the
// new one twice.
TEST_F(SavedPasswordDays, GatewayExpiryOnALaterDayIsAnsweredByThePromptScript) {
    ASSERT_NO_FATAL_FAILURE(SaveOnTheFirstDay());
    ASSERT_NO_FATAL_FAILURE(ExpireTheGatewayPassword());
    const std::string answers =
        std::string("text ") + kPassword + "\ntext " + kNewPassword + "\ntext " + kNewPassword + "\n";
    ExpectTheChangeServesTheNextDay(Connect(answers));
}

// The change typed at the terminal: its prompt names the user the login
// used, and comes once.
TEST_F(SavedPasswordDays, GatewayExpiryOnALaterDayIsAnsweredAtTheTerminal) {
    ASSERT_NO_FATAL_FAILURE(SaveOnTheFirstDay());
    ASSERT_NO_FATAL_FAILURE(ExpireTheGatewayPassword());
    const size_t before = GatewayConfigRequests();
    Outcome changed;
    {
        TerminalHost terminal;
        ASSERT_TRUE(terminal.start(HostArguments(kovtest::host_profile(kovtest::kNetnsPeerAddress), std::nullopt)));
        const std::pair<const char*, const char*> typed[] = {
            {"Current password: ", kPassword}, {"New password: ", kNewPassword}, {"Confirm new password: ", kNewPassword}};
        for (const auto& [label, answer] : typed) {
            ASSERT_TRUE(terminal.wait_for_text(label)) << terminal.Read();
            terminal.type(std::string(answer) + "\n");
        }
        EXPECT_NE(terminal.Read().find(std::string("Username: ") + kUser), std::string::npos) << terminal.Read();
        // Logged in, or the prompt back again (the change went nowhere).
        kovtest::wait_until(
            [&] {
                const std::string& screen = terminal.Read();
                return GatewayConfigRequests() > before || !terminal.process().running() ||
                       screen.find("Current password: ") != screen.rfind("Current password: ");
            },
            std::chrono::minutes(3));
        changed.reached_gateway = GatewayConfigRequests() > before;
        terminal.process().send_signal(SIGINT);
        changed.run.status = terminal.wait_for_end();
        changed.run.err = terminal.Read();
        const std::string& screen = changed.run.err;
        EXPECT_EQ(screen.find("Current password: "), screen.rfind("Current password: ")) << screen;
    }
    changed.portal_password = Requests("/tavro/getconfig.esp").back().field("passwd");
    ExpectTheChangeServesTheNextDay(changed);
}

// The portal refuses the saved password (it was changed elsewhere): a
// connect that cannot ask for another ends saying that the saved password
// was refused. The saved one stays until another is given and taken.
TEST_F(SavedPasswordDays, ASavedPasswordThePortalRefusesIsNamedInTheEnding) {
    ASSERT_NO_FATAL_FAILURE(SaveOnTheFirstDay());
    peer_.reset();
    ASSERT_NO_FATAL_FAILURE(StartPeer("{}", {}, {{kUser, kNewPassword}}));
    const std::string refused = std::string("the portal refused the saved password of ") + kUser + " and ";
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "there is no terminal to ask (give it in the profile or with --prompts)"},
        {"", "the prompt script has no answer left"},
    };
    for (const auto& [prompts, why] : cases) {
        const Outcome ended = Connect(prompts);
        EXPECT_EQ(ended.run.status, 1) << ended.run.err;
        EXPECT_EQ(ended.portal_password, kPassword) << ended.run.err;
        EXPECT_TRUE(ends_with(ended.run.last_line, refused + why)) << ended.run.err;
    }
    const Outcome given = Connect(TypedCredentials(kUser, kNewPassword));
    EXPECT_TRUE(given.reached_gateway) << given.run.err;
    const Outcome next = Connect(std::nullopt);
    EXPECT_TRUE(next.reached_gateway) << next.run.err;
    EXPECT_EQ(next.portal_password, kNewPassword) << next.run.err;
}

// Days at the terminal where the portal asks for the password although one
// was saved: its prompt says why (the saved one cannot be read, or the
// portal refused it, or the portal's configuration saves none) and whether
// the password given there is saved.
TEST_F(SavedPasswordDays, AtTheTerminalThePromptSaysWhyThePasswordIsAskedFor) {
    ASSERT_NO_FATAL_FAILURE(SaveOnTheFirstDay());
    // The prompt's screen, once answered with the user and the password.
    auto connect_at_terminal = [&](const std::string& password) {
        const size_t before = GatewayConfigRequests();
        TerminalHost terminal;
        EXPECT_TRUE(terminal.start(HostArguments(kovtest::host_profile(kovtest::kNetnsPeerAddress), std::nullopt)));
        const std::pair<const char*, std::string> typed[] = {{"Username", kUser}, {"Password: ", password}};
        for (const auto& [label, answer] : typed) {
            EXPECT_TRUE(terminal.wait_for_text(label)) << terminal.Read();
            terminal.type(answer + "\n");
        }
        EXPECT_TRUE(terminal.wait_for([&](const std::string&) { return GatewayConfigRequests() > before; }))
            << terminal.Read();
        terminal.process().send_signal(SIGINT);
        terminal.wait_for_end();
        return terminal.Read();
    };
    const std::string not_saved =
        "The portal's configuration saves no password: the password given here is not saved.";

    kovtest::write_file(Vault(), "");
    std::string screen = connect_at_terminal(kPassword);
    EXPECT_NE(screen.find("The saved password cannot be read: the credential vault " + Vault() +
                          " has no valid header. The password given here is saved in its place."),
              std::string::npos)
        << screen;

    peer_.reset();
    ASSERT_NO_FATAL_FAILURE(StartPeer("{}", {}, {{kUser, kNewPassword}}));
    screen = connect_at_terminal(kNewPassword);
    EXPECT_NE(screen.find(std::string("The portal refused the saved password of ") + kUser + "."), std::string::npos)
        << screen;
    EXPECT_EQ(screen.find(not_saved), std::string::npos) << screen;

    // The portal's configuration now saves no password: the saved one
    // serves once more, then none is kept.
    peer_.reset();
    save_user_credentials_ = "0";
    ASSERT_NO_FATAL_FAILURE(StartPeer("{}", {}, {{kUser, kNewPassword}}));
    const Outcome last_saved = Connect(std::nullopt);
    EXPECT_TRUE(last_saved.reached_gateway) << last_saved.run.err;
    screen = connect_at_terminal(kNewPassword);
    EXPECT_NE(screen.find(not_saved), std::string::npos) << screen;
}

}  // namespace
