// How a connect ends when the portal or a gateway asks for a one-time code
// (a challenge): tirnel-host as built (memory channel) in a network
// namespace of this test's own, against the test portal and gateway on
// 10.200.1.2:443 there (and a second gateway on 10.200.1.3:443). A portal
// or gateway that asks again after every code ends the connect by itself
// at the bound of its logins; a code that nothing gives (no terminal, a
// cancel, a prompt script with no answer left) ends the sign-in at once,
// naming what happened and where.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_netns_connect.h"

namespace {

using kovtest::ends_with;
using kovtest::HostRun;
using kovtest::kNetnsPeerAddress;
using kovtest::PeerRequest;
using kovtest::VpnTestPeer;

constexpr char kUser[] = "carol";
constexpr char kPassword[] = "challenge-Secret-5d1";
// A second gateway, which the portal's configuration lists too.
constexpr char kSecondGateway[] = "10.200.1.3";
// The logins a connect runs while the portal takes none.
constexpr size_t kPortalLogins = 10;
// A code is no answer the profile holds.
constexpr char kNoTerminal[] = "there is no terminal to ask (answer it with --prompts)";
constexpr char kScriptSpent[] = "the prompt script has no answer left";

// The portal challenges the login with the right password; again: every
// answer gets the challenge again.
std::string portal_challenge(bool again) {
    return std::string("{\"portal\": {\"challenge\": {\"inputstr\": \"ch-7\", \"respmsg\": \"Enter the code\", "
                       "\"answer\": \"424242\"") +
           (again ? ", \"again\": true" : "") + "}}}";
}

const std::vector<std::pair<std::string, std::string>> kGatewayChallenges = {{"gateway.challenge", "on"}};

// The cases of a code that nothing gives: the prompts (none: no terminal),
// and how the ending says it.
struct Unanswered {
    const char* name;
    std::optional<std::string> prompts;
    std::string cause_at(const std::string& where) const {
        if (!prompts)
            return where + " asked for a one-time code and " + kNoTerminal;
        if (prompts->empty())
            return where + " asked for a one-time code and " + kScriptSpent;
        return "the sign-in at " + where + " was cancelled";
    }
};
const Unanswered kUnanswered[] = {
    {"no terminal", std::nullopt},
    {"cancelled", std::string("cancel\n")},
    {"the script spent", std::string()},
};

class ChallengeEndings : public kovtest::HostNetnsConnect {
protected:
    static void SetUpTestSuite() {
        HostNetnsConnect::SetUpTestSuite();
        // One certificate for both gateways' addresses.
        if (geteuid() == 0)
            kovtest::issue_gateway_certificate("challenge_two_gateways",
                                               std::string(kNetnsPeerAddress) + ",IP:" + kSecondGateway);
    }

    void StartPeer(const std::string& script, std::vector<std::pair<std::string, std::string>> sets = {}) {
        peer_.reset();
        HostNetnsConnect::StartPeer(script, std::move(sets), {{kUser, kPassword}});
    }

    // The host with the profile's credentials and the prompts (none: no
    // terminal); it ends by itself, or is stopped once it has run more
    // portal logins than bound allows.
    HostRun Run(const std::optional<std::string>& prompts, size_t bound = kPortalLogins) {
        EXPECT_TRUE(StartHost(kovtest::host_profile(kNetnsPeerAddress, kUser, kPassword), prompts));
        EXPECT_TRUE(kovtest::wait_until(
            [&] { return !host_.running() || Requests("/tavro/getconfig.esp").size() > bound + 8; },
            std::chrono::minutes(3)));
        const bool ended = !host_.running();
        if (!ended)
            host_.send_signal(SIGINT);
        HostRun run = FinishHost();
        EXPECT_TRUE(ended) << "the connect did not end by itself";
        return run;
    }

    std::string PortalConfig() const override {
        if (!second_gateway_)
            return HostNetnsConnect::PortalConfig();
        // Both gateways in the external list, alike.
        const std::string path = HostNetnsConnect::PortalConfig();
        std::string text = kovtest::read_file(path);
        const std::string first = "</entry>";
        text.insert(text.find(first) + first.size(),
                    std::string("\n        <entry name=\"") + kSecondGateway +
                        "\">\n          <description>Second gateway</description>\n          "
                        "<priority>1</priority>\n        </entry>");
        kovtest::write_file(path, text);
        return path;
    }

    bool second_gateway_ = false;
};

// A portal that answers every code with another challenge: each answer's
// login runs after the one before returned, counted with the connect's
// other logins, and the connect ends by itself at their bound naming it
// (a host that logged in inside each answer's delivery went on until its
// stack ran out). Each login after the first carries the next code.
TEST_F(ChallengeEndings, APortalThatChallengesEveryAnswerEndsAtTheBound) {
    ASSERT_NO_FATAL_FAILURE(StartPeer(portal_challenge(true)));
    std::string codes;
    for (int i = 0; i < 40; ++i)
        codes += "text " + std::to_string(100000 + i) + "\n";
    HostRun run = Run(codes);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(ends_with(run.last_line, ": the portal took none of 10 logins; no more are tried")) << run.err;
    const std::vector<PeerRequest> logins = Requests("/tavro/getconfig.esp");
    ASSERT_EQ(logins.size(), kPortalLogins) << run.err;
    EXPECT_EQ(logins[0].field("passwd"), kPassword);
    for (size_t i = 1; i < logins.size(); ++i) {
        EXPECT_EQ(logins[i].field("inputStr"), "ch-7");
        EXPECT_EQ(logins[i].field("passwd"), std::to_string(100000 + i - 1));
    }
    EXPECT_TRUE(Requests("/ssl-vpn/login.esp").empty());
}

// A gateway that answers every code with another challenge: its logins run
// as rounds of one login loop, and the connect ends by itself at their
// bound naming the gateway and the bound (it ended "unreachable or
// unresponsive" before), while codes are still left. Each login after the
// first carries the last challenge's input and a code.
TEST_F(ChallengeEndings, AGatewayThatChallengesEveryAnswerEndsAtTheBound) {
    ASSERT_NO_FATAL_FAILURE(StartPeer("{}", {{"gateway.challenge", "on"}, {"gateway.challenge-again", "on"}}));
    std::string codes;
    for (int i = 0; i < 40; ++i)
        codes += "text 424242\n";
    HostRun run = Run(codes);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(ends_with(run.last_line, std::string(": gateway ") + kNetnsPeerAddress +
                                             " took none of 32 logins; no more are tried"))
        << run.err;
    const std::vector<PeerRequest> logins = Requests("/ssl-vpn/login.esp");
    ASSERT_EQ(logins.size(), 32u) << run.err;
    EXPECT_EQ(logins[0].field("passwd"), kPassword);
    for (size_t i = 1; i < logins.size(); ++i) {
        EXPECT_NE(logins[i].field("inputStr"), "");
        EXPECT_EQ(logins[i].field("passwd"), "424242");
    }
}

// The portal's challenge that gets no code ends the connect at once, naming
// the portal and why; no login follows the first.
TEST_F(ChallengeEndings, APortalChallengeWithoutACodeEndsTheConnect) {
    for (const Unanswered& c : kUnanswered) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(StartPeer(portal_challenge(false)));
        HostRun run = Run(c.prompts);
        EXPECT_EQ(run.status, 1) << run.err;
        const std::string where = c.prompts && *c.prompts == "cancel\n"
                                      ? std::string("portal ") + kNetnsPeerAddress
                                      : std::string("the portal");
        EXPECT_TRUE(ends_with(run.last_line, ": " + c.cause_at(where))) << run.err;
        EXPECT_EQ(Requests("/tavro/getconfig.esp").size(), 1u) << run.err;
        EXPECT_TRUE(Requests("/ssl-vpn/login.esp").empty());
    }
}

// A gateway's challenge that gets no code ends its login, and the connect
// ends naming the gateway by address and why.
TEST_F(ChallengeEndings, AGatewayChallengeWithoutACodeNamesTheGateway) {
    for (const Unanswered& c : kUnanswered) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(StartPeer("{}", kGatewayChallenges));
        HostRun run = Run(c.prompts);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(ends_with(run.last_line, ": " + c.cause_at(std::string("gateway ") + kNetnsPeerAddress)))
            << run.err;
        EXPECT_EQ(Requests("/ssl-vpn/login.esp").size(), 1u) << run.err;
    }
}

// Two gateways of one peer (a certificate for both addresses), each of
// which challenges a login with the password: the code of the first the
// connect tries is cancelled. That is said, naming the gateway, before the
// second is tried; the second's login is a login of its own (no answer to
// the first's challenge), and its code logs the connect in.
TEST_F(ChallengeEndings, WithTwoGatewaysTheFirstOnesEndingIsSaidBeforeTheSecond) {
    second_gateway_ = true;
    ASSERT_EQ(kovtest::run_command(std::string("ip addr add ") + kSecondGateway + "/32 dev lo"), 0);
    VpnTestPeer::Options o = kovtest::port_443_peer_options("0.0.0.0", "challenge_two_gateways", "portal,gateway");
    o.users = {{kUser, kPassword}};
    o.sets = {{"gateway.challenge", "on"}, {"portal.config", PortalConfig()}};
    peer_ = std::make_unique<VpnTestPeer>(o);
    ASSERT_TRUE(peer_->ok());

    ASSERT_TRUE(
        StartHost(kovtest::host_profile(kNetnsPeerAddress, kUser, kPassword), std::string("cancel\ntext 424242\n")));
    HostRun run = RunUntilGatewayLogin();
    ASSERT_FALSE(Requests("/ssl-vpn/getconfig.esp").empty()) << run.err;
    const std::vector<PeerRequest> logins = Requests("/ssl-vpn/login.esp");
    ASSERT_EQ(logins.size(), 3u) << run.err;
    EXPECT_NE(logins[0].field("server"), logins[1].field("server"));
    EXPECT_EQ(logins[1].field("passwd"), kPassword) << "a login of its own";
    EXPECT_EQ(logins[1].field("inputStr"), "");
    EXPECT_EQ(logins[2].field("passwd"), "424242");
    // The gateways in the order the connect logged in to them.
    const std::vector<std::string> lines = kovtest::lines_of(run.err);
    std::vector<size_t> stages;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(kovtest::kGatewayStagePrefix, 0) == 0)
            stages.push_back(i);
    ASSERT_EQ(stages.size(), 2u) << run.err;
    const std::string first = lines[stages[0]].substr(std::string(kovtest::kGatewayStagePrefix).size());
    const std::string said = "tirnel-host: the sign-in at gateway " + first.substr(0, first.find("...")) +
                             " was cancelled";
    const auto at = std::find(lines.begin(), lines.end(), said);
    ASSERT_NE(at, lines.end()) << run.err;
    EXPECT_GT(static_cast<size_t>(at - lines.begin()), stages[0]) << run.err;
    EXPECT_LT(static_cast<size_t>(at - lines.begin()), stages[1]) << run.err;
}

}  // namespace
