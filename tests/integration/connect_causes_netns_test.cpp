// How a connect ends, said in its last line: tirnel-host as built (memory
// channel) in a network namespace of this test's own, against the test
// portal and gateway on 10.200.1.2:443 there (an address on its loopback
// device). Each way a connect fails names its real cause: a name that does
// not resolve, a refused port, no route, a silent address, a SAML sign-in
// nobody answers, a refused password after the prompts' attempts, an unreadable
// gateway answer, a gateway without ESP. A profile's credentials log in
// without a prompt.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "host_netns_connect.h"

namespace {

using kovtest::ends_with;
using kovtest::HostRun;
using kovtest::PeerRequest;

constexpr char kPeerAddress[] = "10.200.1.2";    // portal and gateway; named by the portal fixture
constexpr char kSilentAddress[] = "10.201.0.2";  // answered by nobody: its frames go nowhere
constexpr char kUser[] = "alice";
constexpr char kPassword[] = "causes-Secret-8d2";

std::string profile_with(const std::string& server, const std::string& user = "", const std::string& password = "") {
    return kovtest::host_profile(server, user, password);
}

// A login answer of the gateway that ends after its fifth argument.
std::string short_jnlp() {
    return "<?xml version=\\\"1.0\\\" encoding=\\\"utf-8\\\"?><jnlp><application-desc><argument>(null)</argument>"
           "<argument>c00k1e</argument><argument>x</argument><argument>portal</argument><argument>alice</argument>"
           "</application-desc></jnlp>";
}

// The same scripted answer (a JSON object) n times for path.
std::string answers(const std::string& path, const std::string& answer, int n) {
    std::string list;
    for (int i = 0; i < n; ++i)
        list += std::string(i ? ", " : "") + answer;
    return "{\"answers\": {\"" + path + "\": [" + list + "]}}";
}

std::string body_answer(const std::string& body) { return "{\"status\": 200, \"body\": \"" + body + "\"}"; }

// A refused gateway login: status 512 with the reason in the private header.
const char kRefusedGatewayLogin[] = "{\"status\": 512, \"headers\": [[\"X-Private-Kov-Sslvpn\", \"auth-failed\"]]}";

class ConnectCauses : public kovtest::HostNetnsConnect {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(HostNetnsConnect::SetUp());
        if (IsSkipped())
            return;
        // A veth pair carries a subnet whose one neighbour has a hardware
        // address nobody owns.
        for (const std::string& command :
             {std::string("ip link add kvc0 type veth peer name kvc1"), std::string("ip link set kvc0 up"),
              std::string("ip link set kvc1 up"), std::string("ip addr add 10.201.0.1/24 dev kvc0"),
              std::string("ip neigh add ") + kSilentAddress + " lladdr 02:00:5e:00:00:99 dev kvc0 nud permanent"})
            ASSERT_EQ(kovtest::run_command(command), 0) << command;
    }

    void StartPeer(const std::string& script = "", std::vector<std::pair<std::string, std::string>> sets = {}) {
        HostNetnsConnect::StartPeer(script, std::move(sets), {{kUser, kPassword}});
    }
};

TEST_F(ConnectCauses, FailedConnectNamesItsCause) {
    const std::string peer = kPeerAddress;
    const std::string prelogin_saml =
        "{\"portal\": {\"prelogin\": {\"saml-auth-method\": \"REDIRECT\", \"saml-request\": \"aHR0cHM6Ly9pZHAudGVzdC8=\"}}}";
    struct Case {
        const char* name;
        std::string server;
        std::string script;  // empty: no peer at all
        std::vector<std::pair<std::string, std::string>> sets;
        std::string cause;
    } cases[] = {
        {"unresolvable name", "nonexistent.invalid", "", {}, "cannot resolve portal nonexistent.invalid"},
        {"refused port", peer + ":4999", "", {}, "portal " + peer + ":4999 refused the connection"},
        {"no route", "10.9.9.9", "", {}, "portal 10.9.9.9:443 cannot be reached (no route to it)"},
        {"silence", kSilentAddress, "", {}, std::string("portal ") + kSilentAddress + " timed out"},
        {"SAML sign-in without an answer", peer, prelogin_saml, {},
         "the sign-in at portal " + peer + " was cancelled"},
        {"malformed configuration", peer, answers("/ssl-vpn/getconfig.esp", body_answer("<response status="), 4), {},
         "gateway " + peer + "'s configuration answer is malformed"},
        {"short login document", peer, answers("/ssl-vpn/login.esp", body_answer(short_jnlp()), 8), {},
         "gateway " + peer + "'s login answer is malformed"},
        {"TLS tunnel not opened", peer, "{}", {{"gateway.ipsec", "off"}},
         "gateway " + peer + " did not open the TLS tunnel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer_.reset();
        if (!c.script.empty()) {
            ASSERT_NO_FATAL_FAILURE(StartPeer(c.script, c.sets));
        }
        ASSERT_TRUE(StartHost(profile_with(c.server, kUser, kPassword), ""));
        HostRun run = FinishHost();
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(ends_with(run.last_line, ": " + c.cause)) << run.err;
        EXPECT_EQ(run.err.find(kPassword), std::string::npos);
    }
}

// Wrong passwords from the prompt script: the portal refuses the profile's
// password and three answers; the fourth answer is never asked for.
TEST_F(ConnectCauses, RefusedPasswordEndsAfterThreePrompts) {
    ASSERT_NO_FATAL_FAILURE(StartPeer("{}"));
    std::string prompts;
    for (int i = 0; i < 5; ++i)
        prompts += std::string("text ") + kUser + "\ntext wrong-" + std::to_string(i) + "\n";
    ASSERT_TRUE(StartHost(profile_with(kPeerAddress, kUser, "wrong-profile"), prompts));
    HostRun run = FinishHost();
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(ends_with(run.last_line, ": the portal refused the user name or password")) << run.err;
    std::vector<PeerRequest> logins = Requests("/tavro/getconfig.esp");
    ASSERT_EQ(logins.size(), 4u);
    const char* passwords[] = {"wrong-profile", "wrong-0", "wrong-1", "wrong-2"};
    for (size_t i = 0; i < logins.size(); ++i)
        EXPECT_EQ(logins[i].field("passwd"), passwords[i]);
}

// A gateway that refuses every login: three prompts, then the connect
// ends and says so; the fourth answer is never sent.
TEST_F(ConnectCauses, RefusedGatewayPasswordEndsAfterThreePrompts) {
    ASSERT_NO_FATAL_FAILURE(StartPeer(answers("/ssl-vpn/login.esp", kRefusedGatewayLogin, 12)));
    std::string prompts;
    for (int i = 0; i < 5; ++i)
        prompts += std::string("text ") + kUser + "\ntext gw-wrong-" + std::to_string(i) + "\n";
    ASSERT_TRUE(StartHost(profile_with(kPeerAddress, kUser, kPassword), prompts));
    HostRun run = FinishHost();
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(ends_with(run.last_line, std::string(": gateway ") + kPeerAddress +
                                             " refused the user name or password"))
        << run.err;
    std::vector<std::string> sent;
    for (const PeerRequest& login : Requests("/ssl-vpn/login.esp"))
        if (login.field("passwd").rfind("gw-wrong-", 0) == 0)
            sent.push_back(login.field("passwd"));
    EXPECT_EQ(sent, (std::vector<std::string>{"gw-wrong-0", "gw-wrong-1", "gw-wrong-2"}));
}

// The profile's credentials log in at once: one portal login with exactly
// those fields, no prompt (the script has no answer), on to the gateway.
TEST_F(ConnectCauses, ProfileCredentialsLogInWithoutAPrompt) {
    ASSERT_NO_FATAL_FAILURE(StartPeer("{}"));
    ASSERT_TRUE(StartHost(profile_with(kPeerAddress, kUser, kPassword), "# no prompt expected\n"));
    ASSERT_TRUE(kovtest::wait_until([&] { return !Requests("/ssl-vpn/login.esp").empty() || !host_.running(); },
                                    std::chrono::minutes(3)))
        << kovtest::read_file(err_);
    std::vector<PeerRequest> logins = Requests("/tavro/getconfig.esp");
    ASSERT_EQ(logins.size(), 1u) << kovtest::read_file(err_);
    EXPECT_EQ(logins[0].field("user"), kUser);
    EXPECT_EQ(logins[0].field("passwd"), kPassword);
    EXPECT_EQ(logins[0].answer_status, 200);
    EXPECT_FALSE(Requests("/ssl-vpn/login.esp").empty()) << kovtest::read_file(err_);
    if (host_.running())
        host_.send_signal(SIGINT);
    FinishHost();
}

}  // namespace
