// How a connect ends, said in its last line: tirnel-host as built (memory
// channel) in a network namespace of this test's own, against the test
// portal and gateway on 10.200.1.2:443 there (an address on its loopback
// device). Each way a connect fails names its real cause: a name that does
// not resolve, a refused port, no route, a silent address, a SAML sign-in
// nobody answers, a refused password after the prompts' attempts, an unreadable
// portal or gateway answer, a gateway address that is no unicast host or
// one of the device's own (the gateway that gave the session still hears
// its logout), a gateway without ESP, a name server that never answers. A
// profile's credentials log in without a prompt; the ending of a connect
// whose prompt had no terminal starts a line of its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "blackhole_peers.h"
#include "host_netns_connect.h"
#include "kovplatform/state_dir.h"
#include "resolver_override.h"
#include "service_test_support.h"

namespace {

using kovtest::ends_with;
using kovtest::HostRun;
using kovtest::PeerRequest;

constexpr char kPeerAddress[] = "10.200.1.2";    // portal and gateway; named by the portal fixture
constexpr const char* kSilentAddress = kovtest::kNetnsSilentAddress;  // answered by nobody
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

// A login answer of the gateway whose arguments carry no authentication
// cookie (an empty first argument), and one without arguments at all.
std::string jnlp_without_cookie() {
    std::string text = "<?xml version=\\\"1.0\\\" encoding=\\\"utf-8\\\"?><jnlp><application-desc>";
    for (const char* argument : {"(null)", "", "x", "portal", "alice", "(null)", "(null)", "(empty_domain)", "(null)",
                                 "", "", "", "tunnel"})
        text += std::string("<argument>") + argument + "</argument>";
    return text + "</application-desc></jnlp>";
}
const char kJnlpWithoutArguments[] = "<?xml version=\\\"1.0\\\"?><jnlp><application-desc></application-desc></jnlp>";

// The same scripted answer (a JSON object) n times for path.
std::string answers(const std::string& path, const std::string& answer, int n) {
    std::string list;
    for (int i = 0; i < n; ++i)
        list += std::string(i ? ", " : "") + answer;
    return "{\"answers\": {\"" + path + "\": [" + list + "]}}";
}

std::string body_answer(const std::string& body) { return "{\"status\": 200, \"body\": \"" + body + "\"}"; }

// A portal configuration whose one element's text is longer than the
// client reads.
std::string oversized_config() {
    return "<?xml version=\\\"1.0\\\" encoding=\\\"UTF-8\\\"?><policy><portal-name>" + std::string(300000, 'p') +
           "</portal-name></policy>";
}

// An answer whose private header (name) holds 120 kB, more than the client
// reads of one header.
std::string oversized_header_answer(const std::string& name) {
    return "{\"status\": 200, \"headers\": [[\"" + name + "\", \"" + std::string(120 * 1024, 'h') +
           "\"]], \"body\": \"<response/>\"}";
}

// A refused gateway login: status 512 with the reason in the private header.
const char kRefusedGatewayLogin[] = "{\"status\": 512, \"headers\": [[\"X-Private-Kov-Sslvpn\", \"auth-failed\"]]}";

class ConnectCauses : public kovtest::HostNetnsSilentConnect {
protected:
    void StartPeer(const std::string& script = "", std::vector<std::pair<std::string, std::string>> sets = {}) {
        HostNetnsConnect::StartPeer(script, std::move(sets), {{kUser, kPassword}});
    }

    // The peer with a certificate that no trusted authority issued: the user
    // is asked to confirm it.
    void StartStrangerPeer() {
        kovtest::TestPki::http_set().issue("causes_stranger_peer", "ec:P-256", "stranger_ca",
                                           "basicConstraints = critical,CA:FALSE\nextendedKeyUsage = serverAuth\n"
                                           "subjectAltName = IP:" + std::string(kPeerAddress) + "\n");
        ASSERT_NO_FATAL_FAILURE(HostNetnsConnect::StartPeer("{}", {}, {{kUser, kPassword}}, "causes_stranger_peer"));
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
        bool logs_out = false;  // the gateway that gave a cookie hears the logout
    } cases[] = {
        {"unresolvable name", "nonexistent.invalid", "", {}, "cannot resolve portal nonexistent.invalid"},
        {"refused port", peer + ":4999", "", {}, "portal " + peer + ":4999 refused the connection"},
        {"no route", "10.9.9.9", "", {}, "portal 10.9.9.9:443 cannot be reached (no route to it)"},
        {"silence", kSilentAddress + std::string(":4443"), "", {},
         std::string("portal ") + kSilentAddress + ":4443 timed out"},
        {"SAML sign-in without an answer", peer, prelogin_saml, {},
         "the sign-in at portal " + peer + " was cancelled"},
        {"malformed portal configuration", peer,
         answers("/tavro/getconfig.esp", body_answer("<?xml version=\\\"1.0\\\"?><policy><gateways>"), 8), {},
         "portal " + peer + "'s configuration answer is malformed"},
        {"oversized portal configuration", peer, answers("/tavro/getconfig.esp", body_answer(oversized_config()), 8),
         {}, "portal " + peer + "'s configuration answer is malformed"},
        {"malformed configuration", peer, answers("/ssl-vpn/getconfig.esp", body_answer("<response status="), 4), {},
         "gateway " + peer + "'s configuration answer is malformed"},
        {"IPv6 route among the IPv4 routes", peer, "{}", {{"gateway.routes", "10.77.0.0/16,fd00:77::/64"}},
         "gateway " + peer + "'s configuration answer is malformed", true},
        {"oversized private header of the gateway's login", peer,
         answers("/ssl-vpn/login.esp", oversized_header_answer("X-Private-Kov-Sslvpn"), 8), {},
         "gateway " + peer + "'s answer is larger than the client reads"},
        {"oversized private header of the gateway's configuration", peer,
         answers("/ssl-vpn/getconfig.esp", oversized_header_answer("X-Private-Kov-Sslvpn"), 8), {},
         "gateway " + peer + "'s answer is larger than the client reads"},
        {"short login document", peer, answers("/ssl-vpn/login.esp", body_answer(short_jnlp()), 8), {},
         "gateway " + peer + "'s login answer is malformed", true},
        {"login answer without a cookie", peer,
         answers("/ssl-vpn/login.esp", body_answer(jnlp_without_cookie()), 40), {},
         "gateway " + peer + "'s login answer is malformed"},
        {"login answer without arguments", peer,
         answers("/ssl-vpn/login.esp", body_answer(kJnlpWithoutArguments), 40), {},
         "gateway " + peer + "'s login answer is malformed"},
        {"login answer that is no document", peer,
         answers("/ssl-vpn/login.esp", body_answer("<html><body>Service Unavailable</body></html>"), 40), {},
         "gateway " + peer + "'s login answer is malformed"},
        {"pre-login answer that is not XML", peer,
         answers("/ssl-vpn/prelogin.esp", body_answer("<html><body>Service Unavailable</body></html>"), 40), {},
         "gateway " + peer + "'s pre-login answer is malformed"},
        {"loopback connected gateway address", peer, "{}", {{"gateway.connected-gw-ip", "127.0.0.1"}},
         "gateway address 127.0.0.1 (connected-gw-ip) refused: it is a loopback address", true},
        {"multicast connected gateway address", peer, "{}", {{"gateway.connected-gw-ip", "224.0.0.251"}},
         "gateway address 224.0.0.251 (connected-gw-ip) refused: it is a multicast address", true},
        {"unspecified connected gateway address", peer, "{}", {{"gateway.connected-gw-ip", "::"}},
         "gateway address :: (connected-gw-ip) refused: it is no host address", true},
        {"IPv4-mapped loopback connected gateway address", peer, "{}",
         {{"gateway.connected-gw-ip", "::ffff:127.0.0.1"}},
         "gateway address ::ffff:127.0.0.1 (connected-gw-ip) refused: it is a loopback address", true},
        {"connected gateway address of this device", peer, "{}", {{"gateway.connected-gw-ip", "10.201.0.1"}},
         "gateway address 10.201.0.1 (connected-gw-ip) refused: it is this device's own address", true},
        {"loopback gateway address", peer, "{}", {{"gateway.gw-address", "127.0.0.1"}},
         "gateway address 127.0.0.1 (gw-address) refused: it is a loopback address", true},
        {"unspecified gateway address", peer, "{}", {{"gateway.gw-address", "0.0.0.0"}},
         "gateway address 0.0.0.0 (gw-address) refused: it is no host address", true},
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
        if (c.logs_out) {
            std::vector<std::string> cookies;
            for (const PeerRequest& logout : Requests("/ssl-vpn/logout.esp"))
                cookies.push_back(logout.field("authcookie"));
            EXPECT_FALSE(cookies.empty()) << run.err;
            for (const std::string& cookie : cookies)
                EXPECT_FALSE(cookie.empty());
        }
    }
}

// A name server that never answers: the connect ends naming the look-up,
// not the portal, and asks it once: no step of the connect looks the name
// up again. The resolver asks a silent server on this namespace's loopback
// once and waits for it far longer than the client's connect time-out of
// one second, the time the client gives a look-up.
TEST_F(ConnectCauses, UnansweredNameLookupIsNamed) {
    kovtest::ResolverOverride resolver("nameserver 127.0.0.1\noptions timeout:10 attempts:1\n");
    ASSERT_TRUE(resolver.ok()) << "no mount namespace";
    kovtest::SilentDnsServer dns;
    ASSERT_TRUE(dns.ok());
    kovplatform::set_state_dir(state_);
    kovtest::put_setting("Settings", "connect-timeout", "1");
    kovplatform::set_state_dir("");
    ASSERT_TRUE(StartHost(profile_with("no-such-host.invalid", kUser, kPassword), ""));
    HostRun run = FinishHost();
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(ends_with(run.last_line, ": could not resolve no-such-host.invalid (the name server did not answer)"))
        << run.err;
    EXPECT_GT(dns.queries(), 0);
    // The look-up that went unanswered is not asked again in this connect.
    EXPECT_EQ(dns.questions_asked_again(), 0) << dns.queries() << " queries";
}

// A portal that takes the TCP connection and never answers its TLS: one
// step of the connect waits for it (the receive time-out, 30 s), the others
// do not try it again, and the ending line names the portal's address with
// its port and what it did not do.
TEST_F(ConnectCauses, PortalThatNeverAnswersIsWaitedForOnce) {
    kovtest::SilentTcpServer silent(std::chrono::minutes(10));
    ASSERT_TRUE(silent.ok());
    const std::string portal = "127.0.0.1:" + std::to_string(silent.port());
    ASSERT_TRUE(StartHost(profile_with(portal, kUser, kPassword), ""));
    HostRun run = FinishHost();
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(ends_with(run.last_line, ": portal " + portal + " accepted the connection but did not answer within 30 s"))
        << run.err;
    EXPECT_EQ(silent.accepted(), 1) << run.err;
    EXPECT_FALSE(silent.gave_up()) << "the host outwaited the silent portal";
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

// A prompt nobody can answer ends the connect saying what happened: with
// a password that the portal refused, that refusal; without one, that the
// portal asked for it and nothing could answer.
TEST_F(ConnectCauses, UnanswerablePromptSaysWhatHappened) {
    ASSERT_NO_FATAL_FAILURE(StartPeer("{}"));
    const std::string asked = ": the portal asked for a password and ";
    struct Case {
        const char* name;
        std::string profile;
        std::optional<std::string> prompts;  // none: no terminal
        std::string cause;
    } cases[] = {
        {"refused password, no terminal", profile_with(kPeerAddress, kUser, "wrong-profile"), std::nullopt,
         ": the portal refused the user name or password"},
        {"refused password, script without answers", profile_with(kPeerAddress, kUser, "wrong-profile"), "",
         ": the portal refused the user name or password"},
        {"no password, no terminal", profile_with(kPeerAddress), std::nullopt,
         asked + "there is no terminal to ask (give it in the profile or with --prompts)"},
        {"no password, script without answers", profile_with(kPeerAddress), "",
         asked + "the prompt script has no answer left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(StartHost(c.profile, c.prompts));
        HostRun run = FinishHost();
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(ends_with(run.last_line, c.cause)) << run.err;
    }
}

// A portal whose certificate no trusted authority issued: the user is asked
// to confirm it. With nothing to answer that prompt the connect ends saying
// so, not that the certificate was refused; a refusal stays the user's.
TEST_F(ConnectCauses, UnconfirmedPortalCertificateSaysWhatHappened) {
    ASSERT_NO_FATAL_FAILURE(StartStrangerPeer());
    const std::string confirm = std::string(": the certificate of portal ") + kPeerAddress + " needs confirming and ";
    struct Case {
        const char* name;
        std::optional<std::string> prompts;  // none: no terminal
        std::string cause;
    } cases[] = {
        {"no terminal", std::nullopt, confirm + "there is no terminal to ask (answer it with --prompts)"},
        {"script without answers", "", confirm + "the prompt script has no answer left"},
        {"refused by the user", "select 1\n",
         std::string(": The certificate of portal ") + kPeerAddress + " was not accepted."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(StartHost(profile_with(kPeerAddress, kUser, kPassword), c.prompts));
        HostRun run = FinishHost();
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(ends_with(run.last_line, c.cause)) << run.err;
        EXPECT_TRUE(Requests("/tavro/getconfig.esp").empty()) << "no credential went to an unconfirmed portal";
    }
}

// The question about the portal's certificate, asked on a standard input
// that is no terminal: nothing echoes an answer's line end there, and
// nobody may be there to answer at all. Each label's line ends with its
// read, however the read ends, so the connect's ending starts a line of its
// own; a closed input reads nothing (it is not the host's own descriptor
// that took its number).
TEST_F(ConnectCauses, PromptWithoutATerminalEndsItsLineBeforeTheEnding) {
    ASSERT_NO_FATAL_FAILURE(StartStrangerPeer());
    kovtest::write_file(dir_.file("no-choice.txt"), "3\nx\n");
    kovtest::write_file(dir_.file("cancel.txt"), "2\n");
    const std::string unanswered = std::string(": the certificate of portal ") + kPeerAddress +
                                   " needs confirming and there is no terminal to ask (answer it with --prompts)";
    const std::string label = "Choose 1-2 (. to cancel): ";
    struct Case {
        const char* name;
        std::string input;  // the shell's redirection of the host's standard input
        std::optional<std::string> cause;  // none: not looked at
    } cases[] = {
        {"no input", "</dev/null", unanswered},
        {"a closed input", "<&-", unanswered},
        {"answers that choose nothing", "<'" + dir_.file("no-choice.txt") + "'", unanswered},
        {"the answer Cancel", "<'" + dir_.file("cancel.txt") + "'",
         std::string(": The certificate of portal ") + kPeerAddress + " was not accepted."},
        {"an input that cannot be read", "0>/dev/null", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(StartHostWithInput(profile_with(kPeerAddress, kUser, kPassword), c.input));
        HostRun run = FinishHost();
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.last_line.rfind("tirnel-host: connection ended: ", 0), 0u) << run.err;
        if (c.cause) {
            EXPECT_TRUE(ends_with(run.last_line, *c.cause)) << run.err;
        }
        size_t labels = 0;
        for (const std::string& line : kovtest::lines_of(run.err)) {
            if (line.find("Choose 1-") == std::string::npos)
                continue;
            ++labels;
            EXPECT_EQ(line, label) << run.err;
        }
        EXPECT_GE(labels, 1u) << run.err;
        EXPECT_TRUE(Requests("/tavro/getconfig.esp").empty()) << "no credential went to an unconfirmed portal";
    }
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
