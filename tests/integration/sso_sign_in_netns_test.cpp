// Single sign-on through tirnel-host: the portal (or a gateway) asks for a
// SAML sign-in (redirect or POST binding) or a CAS sign-in, the host shows
// where to sign in, takes the user and the cookie or token back from the
// prompt script or the terminal, and the login that follows carries them.
// The test plays the user: it signs in at the test peer's identity provider
// page and hands over what that page showed. A sign-in nobody finishes ends
// the connect with one line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "host_netns_connect.h"

namespace {

using kovtest::ChildProcess;
using kovtest::ends_with;
using kovtest::HostRun;
using kovtest::kNetnsPeerAddress;
using kovtest::PeerRequest;

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "sso-Secret-51f";

class SsoSignIn : public kovtest::HostNetnsConnect {
protected:
    void StartSsoPeer(const std::string& side, const std::string& kind) {
        HostNetnsConnect::StartPeer("{}", {{"sso." + side, kind}}, {{kUser, kPassword}});
    }

    // Signs in at the identity provider's page as a browser would; the
    // cookie (SAML) or token (CAS) the page gave.
    std::string SignInAtProvider(bool cas) {
        const std::string url = std::string("https://") + kNetnsPeerAddress + "/sso/sign-in?user=" + kUser +
                                "&password=" + kPassword + (cas ? "&cas=1" : "");
        const std::string out = dir_.file("sign-in-result-" + std::to_string(++sign_ins_));
        const std::string script =
            "import ssl, sys, urllib.request\n"
            "context = ssl.create_default_context(cafile=sys.argv[1])\n"
            "answer = urllib.request.urlopen(sys.argv[2], context=context, timeout=30)\n"
            "print(answer.headers[sys.argv[3]], end='')\n";
        int status = kovtest::run_program({"/usr/bin/python3", "-c", script,
                                           kovtest::TestPki::http_set().cert("root"), url,
                                           cas ? "token" : "prelogin-cookie"},
                                          out);
        EXPECT_EQ(status, 0);
        return kovtest::read_file(out);
    }

    int sign_ins_ = 0;
};

// The portal's three kinds of sign-in, each a full round trip: the host
// shows where to sign in, and the portal login carries the user and the
// result, which the portal accepts; the secret never reaches the host's
// output.
TEST_F(SsoSignIn, PortalSignInRoundTrips) {
    struct Case {
        const char* kind;
        bool cas;
        std::string shown;  // where to sign in, as the host shows it
    } cases[] = {
        {"saml-redirect", false, std::string("https://") + kNetnsPeerAddress + "/sso/sign-in?SAMLRequest="},
        {"saml-post", false, "file://" + state_ + "/sign-in.html"},
        {"cas", true, std::string("https://") + kNetnsPeerAddress + "/sso/sign-in?cas=1&service="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        peer_.reset();
        ASSERT_NO_FATAL_FAILURE(StartSsoPeer("portal", c.kind));
        const std::string secret = SignInAtProvider(c.cas);
        ASSERT_EQ(secret.size(), 32u);
        ASSERT_TRUE(StartHost(kovtest::host_profile(kNetnsPeerAddress), std::string("sso ") + kUser + "\nsso " +
                                                                             secret + "\n"));
        const std::string err = RunUntilGatewayLogin().err;
        EXPECT_NE(err.find(c.shown), std::string::npos) << err;
        EXPECT_EQ(err.find(secret), std::string::npos) << "the secret reached the host's output";
        if (std::string(c.kind) == "saml-post") {
            EXPECT_NE(kovtest::read_file(state_ + "/sign-in.html").find("name=\"SAMLRequest\""), std::string::npos);
        }
        std::vector<PeerRequest> logins = Requests("/tavro/getconfig.esp");
        ASSERT_FALSE(logins.empty()) << err;
        const PeerRequest& login = logins.back();
        EXPECT_EQ(login.field("user"), kUser);
        EXPECT_EQ(login.field(c.cas ? "token" : "prelogin-cookie"), secret);
        EXPECT_EQ(login.answer_status, 200) << err;
        EXPECT_FALSE(Requests("/ssl-vpn/getconfig.esp").empty()) << err;
    }
}

// A gateway that wants its own SAML sign-in: the portal cookie is refused,
// the host asks for the sign-in, and the next gateway login carries it.
TEST_F(SsoSignIn, GatewaySignInRoundTrip) {
    ASSERT_NO_FATAL_FAILURE(StartSsoPeer("gateway", "saml-redirect"));
    const std::string secret = SignInAtProvider(false);
    ASSERT_TRUE(StartHost(kovtest::host_profile(kNetnsPeerAddress, kUser, kPassword),
                          std::string("sso ") + kUser + "\nsso " + secret + "\n"));
    const std::string err = RunUntilGatewayLogin().err;
    std::vector<PeerRequest> logins = Requests("/ssl-vpn/login.esp");
    ASSERT_FALSE(logins.empty()) << err;
    EXPECT_EQ(logins.back().field("prelogin-cookie"), secret) << err;
    EXPECT_EQ(logins.back().answer_status, 200) << err;
    EXPECT_EQ(err.find(secret), std::string::npos);
}

// The user and password come from the profile. The side whose pre-login
// asks for a SAML or CAS sign-in gets the user and the sign-in's cookie or
// token in every login, never the password; the other side, whose
// pre-login asks for none, gets the password. No password reaches the
// host's output or its logs, even at the most detailed level.
struct PasswordCase {
    const char* side;  // "portal" or "gateway": the side that asks for the sign-in
    const char* kind;
    bool cas;
};

void PrintTo(const PasswordCase& c, std::ostream* os) {
    *os << c.side << " " << c.kind;
}

class SsoSignInPassword : public SsoSignIn, public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(SsoSignInPassword, NoPasswordBesideTheSignIn) {
    const PasswordCase& c = GetParam();
    const bool portal_signs_in = std::string(c.side) == "portal";
    ASSERT_NO_FATAL_FAILURE(StartSsoPeer(c.side, c.kind));
    const std::string secret = SignInAtProvider(c.cas);
    ASSERT_EQ(secret.size(), 32u);
    kovplatform::set_state_dir(state_);
    kovtest::put_setting("KovQvS", "DebugLevel", "6");
    kovplatform::set_state_dir("");
    ASSERT_TRUE(StartHost(kovtest::host_profile(kNetnsPeerAddress, kUser, kPassword),
                          std::string("sso ") + kUser + "\nsso " + secret + "\n"));
    const std::string err = RunUntilGatewayLogin().err;

    const std::vector<PeerRequest> portal_logins = Requests("/tavro/getconfig.esp");
    const std::vector<PeerRequest> gateway_logins = Requests("/ssl-vpn/login.esp");
    ASSERT_FALSE(portal_logins.empty()) << err;
    ASSERT_FALSE(gateway_logins.empty()) << err;
    const std::vector<PeerRequest>& signed_in = portal_signs_in ? portal_logins : gateway_logins;
    const std::vector<PeerRequest>& by_password = portal_signs_in ? gateway_logins : portal_logins;
    for (const PeerRequest& login : signed_in) {
        EXPECT_TRUE(login.has_field("passwd")) << login.path;
        EXPECT_EQ(login.field("passwd"), "") << login.path;
        EXPECT_FALSE(login.has_field("new-passwd")) << login.path;
    }
    EXPECT_EQ(signed_in.back().field("user"), kUser);
    EXPECT_EQ(signed_in.back().field(c.cas ? "token" : "prelogin-cookie"), secret) << err;
    EXPECT_EQ(signed_in.back().answer_status, 200) << err;
    EXPECT_EQ(by_password.back().field("passwd"), kPassword);
    EXPECT_FALSE(Requests("/ssl-vpn/getconfig.esp").empty()) << err;

    EXPECT_EQ(err.find(kPassword), std::string::npos) << "the password reached the host's output";
    const std::string client_log = kovtest::read_file(state_ + "/DiagOutputDir/KovQvS.log");
    EXPECT_NE(client_log.find("----Gateway Login starts----"), std::string::npos);
    EXPECT_NE(client_log.find("pre-login pszXmlConfig is"), std::string::npos) << "the log dumps the answers";
    for (const char* log : {"KovQvS.log", "tirnel-host.log"})
        EXPECT_EQ(kovtest::read_file(state_ + "/DiagOutputDir/" + log).find(kPassword), std::string::npos)
            << "the password reached " << log;
}

INSTANTIATE_TEST_SUITE_P(Sides, SsoSignInPassword,
                         ::testing::Values(PasswordCase{"portal", "saml-redirect", false},
                                           PasswordCase{"portal", "cas", true},
                                           PasswordCase{"gateway", "saml-redirect", false},
                                           PasswordCase{"gateway", "cas", true}),
                         [](const ::testing::TestParamInfo<PasswordCase>& info) {
                             std::string name = std::string(info.param.side) + "_" + info.param.kind;
                             for (char& ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });

// Nobody finishes the sign-in: a cancel from the script, and a terminal
// where nobody answers within the time-out; each ends the connect with one
// line that says so.
TEST_F(SsoSignIn, CancelAndTimeOutEndTheConnect) {
    ASSERT_NO_FATAL_FAILURE(StartSsoPeer("portal", "saml-redirect"));
    const std::string where = std::string("the sign-in at portal ") + kNetnsPeerAddress;
    ASSERT_TRUE(StartHost(kovtest::host_profile(kNetnsPeerAddress), "cancel\n"));
    HostRun cancelled = FinishHost();
    EXPECT_EQ(cancelled.status, 1) << cancelled.err;
    EXPECT_TRUE(ends_with(cancelled.last_line, ": " + where + " was cancelled")) << cancelled.err;

    kovplatform::set_state_dir(state_);
    kovtest::put_setting("KovQvS", "SignInTimeout", "2");
    kovplatform::set_state_dir("");
    kovtest::write_file(dir_.file("profile.json"), kovtest::host_profile(kNetnsPeerAddress));
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    int slave = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);  // keeps the terminal alive
    ChildProcess host;
    ASSERT_TRUE(host.start_on_terminal({kovtest::output_dir() + "/tirnel-host", "connect", "--channel", "memory",
                                        "--keep-alive", "0", "--profile", dir_.file("profile.json"),
                                        "--state-dir", state_},
                                       terminal));
    std::string screen;
    ASSERT_TRUE(kovtest::wait_until(
        [&] {
            pollfd probe{master, POLLIN, 0};
            char chunk[512];
            while (poll(&probe, 1, 0) == 1 && (probe.revents & POLLIN)) {
                ssize_t got = read(master, chunk, sizeof chunk);
                if (got <= 0)
                    break;
                screen.append(chunk, static_cast<size_t>(got));
            }
            return !host.running();
        },
        std::chrono::minutes(3)));
    EXPECT_EQ(host.wait(), 1) << screen;
    EXPECT_NE(screen.find("/sso/sign-in?SAMLRequest="), std::string::npos) << screen;
    EXPECT_NE(screen.find(where + " timed out"), std::string::npos) << screen;
    close(slave);
    close(master);
}

}  // namespace
