// Single sign-on through tirnel-host: the portal (or a gateway) asks for a
// SAML sign-in (redirect or POST binding) or a CAS sign-in, the host shows
// where to sign in, takes the user and the cookie or token back from the
// prompt script or the terminal, and the login that follows carries them.
// The test plays the user: it signs in at the test peer's identity provider
// page and hands over what that page showed. A sign-in nobody finishes ends
// the connect with one line. The page that posts a SAML form is served on
// loopback while the sign-in waits, for the user's own browser, and is gone
// once the sign-in ends.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "host_netns_connect.h"
#include "terminal_host.h"

namespace {

using kovtest::ChildProcess;
using kovtest::ends_with;
using kovtest::HostRun;
using kovtest::kNetnsPeerAddress;
using kovtest::PeerRequest;
using kovtest::TerminalHost;

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "sso-Secret-51f";
// The gateway as the portal's configuration describes it.
constexpr char kGatewayName[] = "Test gateway";

// Fetches the URL as the user nobody with curl (as a user's own browser,
// not root, would open it): the HTTP status and the body, or curl's exit
// status when it failed.
struct Fetched {
    int curl_status = -1;
    std::string http_status;
    std::string body;
};
Fetched fetch_as_nobody(const std::string& url) {
    std::string out;
    Fetched fetched;
    fetched.curl_status = kovtest::run_args({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "curl",
                                             "-sS", "--noproxy", "*", "--max-time", "30", "-w", "\n%{http_code}", url},
                                            &out);
    const size_t last = out.rfind('\n');
    if (last != std::string::npos) {
        fetched.body = out.substr(0, last);
        fetched.http_status = out.substr(last + 1);
    }
    return fetched;
}

// Every file under the folder whose text holds the needle.
std::vector<std::string> files_holding(const std::string& folder, const std::string& needle) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && kovtest::read_file(entry.path()).find(needle) != std::string::npos)
            found.push_back(entry.path());
    return found;
}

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

    // tirnel-host with the profile in the test's folder and no prompt
    // script: the terminal answers.
    std::vector<std::string> TerminalHostArguments() const {
        return {kovtest::output_dir() + "/tirnel-host", "connect", "--channel", "memory", "--keep-alive", "0",
                "--profile", dir_.file("profile.json"), "--state-dir", state_};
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
        {"saml-post", false, "http://127.0.0.1:"},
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
        EXPECT_EQ(files_holding(state_, "name=\"SAMLRequest\""), std::vector<std::string>{});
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

// A gateway sign-in nobody finishes ends the connect with one line naming
// the gateway.
TEST_F(SsoSignIn, CancelledGatewaySignInNamesTheGateway) {
    ASSERT_NO_FATAL_FAILURE(StartSsoPeer("gateway", "saml-redirect"));
    ASSERT_TRUE(StartHost(kovtest::host_profile(kNetnsPeerAddress, kUser, kPassword), "cancel\n"));
    HostRun run = FinishHost();
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(ends_with(run.last_line, std::string(": the sign-in at gateway ") + kGatewayName + " was cancelled"))
        << run.err;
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
    TerminalHost host;
    ASSERT_TRUE(host.start(TerminalHostArguments()));
    host.wait_for([](const std::string&) { return false; });  // to its end
    EXPECT_EQ(host.process().wait(), 1) << host.Read();
    EXPECT_NE(host.Read().find("/sso/sign-in?SAMLRequest="), std::string::npos) << host.Read();
    EXPECT_NE(host.Read().find(where + " timed out"), std::string::npos) << host.Read();
}

// The page that posts the SAML form is served on loopback while the sign-in
// waits: the address the host shows opens for a user other than the host's
// (root), at that path only; once the sign-in has ended nothing is served
// there, and no copy of the page is left in the state directory.
TEST_F(SsoSignIn, PostPageIsServedOnLoopbackOnlyWhileTheSignInWaits) {
    ASSERT_NO_FATAL_FAILURE(StartSsoPeer("portal", "saml-post"));
    const std::string secret = SignInAtProvider(false);
    ASSERT_EQ(secret.size(), 32u);
    kovtest::write_file(dir_.file("profile.json"), kovtest::host_profile(kNetnsPeerAddress));
    TerminalHost host;
    ASSERT_TRUE(host.start(TerminalHostArguments()));
    ASSERT_TRUE(host.wait_for_text("User name: ")) << host.Read();
    std::smatch shown;
    const std::string screen = host.Read();
    ASSERT_TRUE(std::regex_search(screen, shown, std::regex("http://127\\.0\\.0\\.1:[0-9]+/[0-9a-f]{32}")))
        << screen;
    const std::string url = shown[0];

    const Fetched page = fetch_as_nobody(url);
    EXPECT_EQ(page.curl_status, 0);
    EXPECT_EQ(page.http_status, "200");
    EXPECT_NE(page.body.find("name=\"SAMLRequest\""), std::string::npos) << page.body;
    const std::string root = url.substr(0, url.rfind('/') + 1);
    const std::string other_path = url.substr(0, url.size() - 1) + (url.back() == '0' ? "1" : "0");
    for (const std::string& wrong : {root, other_path, root + "sign-in.html"}) {
        const Fetched refused = fetch_as_nobody(wrong);
        EXPECT_EQ(refused.http_status, "404") << wrong;
        EXPECT_EQ(refused.body.find("SAMLRequest"), std::string::npos) << wrong;
    }

    host.type(std::string(kUser) + "\n");
    ASSERT_TRUE(host.wait_for_text("Sign-in cookie: ")) << host.Read();
    host.type(secret + "\n");
    // The portal login that carries the sign-in's result comes after the
    // sign-in has ended.
    ASSERT_TRUE(kovtest::wait_until(
        [&] {
            for (const PeerRequest& login : Requests("/tavro/getconfig.esp"))
                if (login.field("prelogin-cookie") == secret)
                    return true;
            return !host.process().running();
        },
        std::chrono::minutes(3)))
        << host.Read();
    bool logged_in = false;
    for (const PeerRequest& login : Requests("/tavro/getconfig.esp"))
        logged_in = logged_in || login.field("prelogin-cookie") == secret;
    EXPECT_TRUE(logged_in) << host.Read();
    const Fetched gone = fetch_as_nobody(url);
    EXPECT_EQ(gone.curl_status, 7) << "curl's \"could not connect\" expected; got HTTP " << gone.http_status;
    EXPECT_EQ(files_holding(state_, "name=\"SAMLRequest\""), std::vector<std::string>{});
    EXPECT_EQ(host.Read().find(secret), std::string::npos) << "the secret was echoed";
    if (host.process().running())
        host.process().send_signal(SIGINT);
    host.wait_for([](const std::string&) { return false; });  // to its end
}

}  // namespace
