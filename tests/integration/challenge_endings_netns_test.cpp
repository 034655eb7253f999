// How a connect ends when the portal asks for a one-time code (a
// challenge): tirnel-host as built (memory channel) in a network namespace
// of this test's own, against the test portal and gateway on
// 10.200.1.2:443 there. A portal that asks again after every code ends the
// connect by itself at the bound of its logins.
#include <gtest/gtest.h>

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

constexpr char kUser[] = "carol";
constexpr char kPassword[] = "challenge-Secret-5d1";
// The logins a connect runs while the portal takes none.
constexpr size_t kPortalLogins = 10;

// The portal challenges the login with the right password; again: every
// answer gets the challenge again.
std::string portal_challenge(bool again) {
    return std::string("{\"portal\": {\"challenge\": {\"inputstr\": \"ch-7\", \"respmsg\": \"Enter the code\", "
                       "\"answer\": \"424242\"") +
           (again ? ", \"again\": true" : "") + "}}}";
}

class ChallengeEndings : public kovtest::HostNetnsConnect {
protected:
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

}  // namespace
