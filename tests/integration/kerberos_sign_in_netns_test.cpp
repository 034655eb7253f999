// Kerberos sign-in through tirnel-host: a KDC of the test's own (its realm,
// database and configuration in a temporary folder) in the test's network
// namespace, the portal asking for a ticket with "WWW-Authenticate:
// Negotiate" and checking the token against its keytab. An accepted ticket
// signs the user in under the portal's normalised name; no ticket or a
// refused one stops the connect or falls back to the credentials, as the
// "krb-auth-fail-fallback" setting says.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "host_netns_connect.h"
#include "kovplatform/http_client.h"

namespace {

using kovtest::ChildProcess;
using kovtest::HostRun;
using kovtest::kNetnsPeerAddress;
using kovtest::PeerRequest;

constexpr char kRealm[] = "TIRNEL.TEST";
constexpr char kUser[] = "alice";
constexpr char kPassword[] = "krb-Fallback-73c";
constexpr char kStopText[] = "Could not authenticate. If the issue persists, contact your administrator.";

// The Kerberos variables the KDC's tools, the host and the peer read; set
// for the test's life and removed at its end.
const char* const kKrbVariables[] = {"KRB5_CONFIG", "KRB5_KDC_PROFILE", "KRB5CCNAME", "KRB5RCACHETYPE"};

class KerberosSignIn : public kovtest::HostNetnsConnect {
protected:
    void SetUp() override {
        HostNetnsConnect::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        const std::string logging = "[logging]\n  default = FILE:" + kdc_.file("krb5.log") +
                                    "\n  kdc = FILE:" + kdc_.file("kdc.log") + "\n  admin_server = FILE:" +
                                    kdc_.file("kadmin.log") + "\n";
        kovtest::write_file(kdc_.file("krb5.conf"),
                            std::string("[libdefaults]\n  default_realm = ") + kRealm +
                                "\n  dns_lookup_kdc = false\n  dns_lookup_realm = false\n"
                                "  dns_canonicalize_hostname = false\n  rdns = false\n"
                                "  udp_preference_limit = 1\n[realms]\n  " +
                                kRealm + " = {\n    kdc = 127.0.0.1:88\n  }\n" + logging);
        kovtest::write_file(kdc_.file("kdc.conf"),
                            std::string("[kdcdefaults]\n  kdc_listen = 127.0.0.1:88\n"
                                        "  kdc_tcp_listen = 127.0.0.1:88\n[realms]\n  ") +
                                kRealm + " = {\n    database_name = " + kdc_.file("principal") +
                                "\n    key_stash_file = " + kdc_.file("stash") + "\n    acl_file = " +
                                kdc_.file("kadm5.acl") + "\n  }\n" + logging);
        setenv("KRB5_CONFIG", kdc_.file("krb5.conf").c_str(), 1);
        setenv("KRB5_KDC_PROFILE", kdc_.file("kdc.conf").c_str(), 1);
        setenv("KRB5CCNAME", ("FILE:" + kdc_.file("user.ccache")).c_str(), 1);
        setenv("KRB5RCACHETYPE", "none", 1);  // no replay cache file left behind
        ASSERT_EQ(Tool({"kdb5_util", "create", "-s", "-r", kRealm, "-P", "master-Key-19e"}), 0) << ToolLog();
        for (const std::string& query :
             {std::string("addprinc -randkey ") + kUser, "addprinc -randkey " + ServicePrincipal(),
              "ktadd -k " + kdc_.file("user.keytab") + " " + kUser,
              "ktadd -k " + kdc_.file("service.keytab") + " " + ServicePrincipal()})
            ASSERT_EQ(Tool({"kadmin.local", "-r", kRealm, "-q", query}), 0) << query << "\n" << ToolLog();
        ASSERT_TRUE(kdc_process_.start({"krb5kdc", "-n", "-r", kRealm},
                                       {ChildProcess::Output::null(), ChildProcess::Output::null(), ""}));
    }

    void TearDown() override {
        host_.stop();
        peer_.reset();
        kdc_process_.stop();
        for (const char* name : kKrbVariables)
            unsetenv(name);
    }

    static std::string ServicePrincipal() { return std::string("HTTP/") + kNetnsPeerAddress; }

    int Tool(const std::vector<std::string>& arguments) {
        return kovtest::run_program(arguments, kdc_.file("tools.log"));
    }
    std::string ToolLog() const { return kovtest::read_file(kdc_.file("tools.log")); }

    // A ticket-granting ticket for the user in the test's credential cache,
    // once the KDC answers.
    void GetTicket() {
        EXPECT_TRUE(kovtest::wait_until(
            [&] { return Tool({"kinit", "-k", "-t", kdc_.file("user.keytab"), kUser}) == 0 || !kdc_process_.running(); },
            std::chrono::seconds(60)))
            << ToolLog();
        ASSERT_TRUE(kdc_process_.running()) << kovtest::read_file(kdc_.file("kdc.log"));
    }

    // The portal's keytab no longer holds the key the KDC issues tickets
    // under: its tokens are refused.
    void RekeyService() {
        ASSERT_EQ(Tool({"kadmin.local", "-r", kRealm, "-q", "cpw -randkey " + ServicePrincipal()}), 0) << ToolLog();
    }

    // The portal (and the gateway, with "krb.gateway" "on" among sets) asks
    // for Kerberos.
    void StartKerberosPeer(const std::string& fallback, std::vector<std::pair<std::string, std::string>> sets = {}) {
        kovplatform::set_state_dir(state_);
        kovtest::put_setting("Settings", "krb-auth-fail-fallback", fallback);
        kovplatform::set_state_dir("");
        sets.emplace_back("krb.keytab", kdc_.file("service.keytab"));
        HostNetnsConnect::StartPeer("{}", std::move(sets), {{kUser, kPassword}});
    }

    // The last pre-login at the path carried a token and was answered.
    void ExpectTicketTaken(const std::string& path, const HostRun& run) {
        std::vector<PeerRequest> prelogins = Requests(path);
        ASSERT_FALSE(prelogins.empty()) << run.err;
        EXPECT_EQ(prelogins.back().header("Authorization").rfind("Negotiate ", 0), 0u) << run.err;
        EXPECT_EQ(prelogins.back().answer_status, 200) << run.err;
    }

    kovtest::TempDir kdc_;
    ChildProcess kdc_process_;
};

// The portal takes the user's ticket: the pre-login carries the token, the
// login goes on under the portal's normalised name without any password,
// and the gateway is reached.
TEST_F(KerberosSignIn, AcceptedTicketSignsTheUserIn) {
    ASSERT_NO_FATAL_FAILURE(GetTicket());
    ASSERT_NO_FATAL_FAILURE(StartKerberosPeer("no"));
    ASSERT_TRUE(StartHost(kovtest::host_profile(kNetnsPeerAddress), ""));
    const HostRun run = RunUntilGatewayLogin();

    ExpectTicketTaken("/tavro/prelogin.esp", run);
    std::vector<PeerRequest> logins = Requests("/tavro/getconfig.esp");
    ASSERT_FALSE(logins.empty()) << run.err;
    EXPECT_EQ(logins.back().field("user"), kUser) << run.err;
    EXPECT_EQ(logins.back().field("passwd"), "") << run.err;
    EXPECT_EQ(logins.back().answer_status, 200) << run.err;
    EXPECT_FALSE(Requests("/ssl-vpn/getconfig.esp").empty()) << run.err;
    EXPECT_EQ(run.err.find("Negotiate "), std::string::npos) << "the token reached the host's output";
}

// The ticket goes only where no certificate condition can pass: a request
// that would let an untrusted certificate through gets the portal's 401 even
// when the certificate happens to verify.
TEST_F(KerberosSignIn, TicketGoesOnlyWhereTheCertificateIsVerified) {
    ASSERT_NO_FATAL_FAILURE(GetTicket());
    ASSERT_NO_FATAL_FAILURE(StartKerberosPeer("no"));
    struct Case {
        const char* what;
        kovplatform::CertConditionSet ignorable;
        std::optional<std::string> pin;
        int status;
    } cases[] = {
        {"strict", {}, std::nullopt, 200},
        {"lenient, pinned to verified ones only", {kovplatform::CertCondition::Untrusted}, std::string(), 200},
        {"lenient", {kovplatform::CertCondition::Untrusted}, std::nullopt, 401},
    };
    // The state directory whose trust store holds the portal's root.
    struct StateDirInUse {
        explicit StateDirInUse(const std::string& dir) { kovplatform::set_state_dir(dir); }
        ~StateDirInUse() { kovplatform::set_state_dir(""); }
    } inUse(state_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kovplatform::HttpClientFilter filter;
        filter.negotiate = true;
        filter.ignorable_server_certificate_errors = c.ignorable;
        filter.pinned_server_certificate = c.pin;
        kovplatform::HttpRequest request;
        request.method = kovplatform::HttpMethod::Post;
        request.uri = std::string("https://") + kNetnsPeerAddress + "/tavro/prelogin.esp";
        request.body = "tmp=tmp";
        request.content_type = "application/x-www-form-urlencoded";
        kovplatform::HttpClient client(filter);
        const kovplatform::HttpResponse response = client.send(request);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body.find("<krb-auth-status>1</krb-auth-status>") != std::string::npos, c.status == 200);
    }
}

// No ticket, or one the portal refuses: "no" stops at the pre-login with
// the portal's Kerberos status and never logs in; "yes" goes on with the
// user's credentials.
TEST_F(KerberosSignIn, FailedKerberosStopsOrFallsBack) {
    struct Case {
        const char* what;
        bool ticket;
        const char* fallback;
    } cases[] = {
        {"no ticket, no fallback", false, "no"},
        {"no ticket, fallback", false, "yes"},
        {"refused ticket, no fallback", true, "no"},
        {"refused ticket, fallback", true, "yes"},
    };
    bool haveTicket = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer_.reset();
        if (c.ticket && !haveTicket) {
            ASSERT_NO_FATAL_FAILURE(RekeyService());
            ASSERT_NO_FATAL_FAILURE(GetTicket());
            haveTicket = true;
        }
        ASSERT_NO_FATAL_FAILURE(StartKerberosPeer(c.fallback));
        ASSERT_TRUE(StartHost(kovtest::host_profile(kNetnsPeerAddress, kUser, kPassword), ""));
        const HostRun run = RunUntilGatewayLogin();
        std::vector<PeerRequest> prelogins = Requests("/tavro/prelogin.esp");
        ASSERT_FALSE(prelogins.empty()) << run.err;
        EXPECT_EQ(!prelogins.back().header("Authorization").empty(), c.ticket) << run.err;
        std::vector<PeerRequest> logins = Requests("/tavro/getconfig.esp");
        if (std::string(c.fallback) == "no") {
            EXPECT_NE(run.status, 0) << run.err;
            EXPECT_NE(run.err.find(kStopText), std::string::npos) << run.err;
            EXPECT_TRUE(logins.empty()) << run.err;
        } else {
            ASSERT_FALSE(logins.empty()) << run.err;
            EXPECT_EQ(logins.back().field("user"), kUser) << run.err;
            EXPECT_EQ(logins.back().answer_status, 200) << run.err;
            EXPECT_FALSE(Requests("/ssl-vpn/getconfig.esp").empty()) << run.err;
        }
    }
}

// A gateway that asks for Kerberos too. Without a ticket and without a
// fallback the connect stops at the gateway's pre-login; with an accepted
// ticket the gateway logs the user in as a Kerberos user.
TEST_F(KerberosSignIn, GatewayPreloginTakesTheTicketOrStops) {
    {
        SCOPED_TRACE("no ticket, no fallback");
        ASSERT_NO_FATAL_FAILURE(StartKerberosPeer("no", {{"krb.portal", "off"}, {"krb.gateway", "on"}}));
        ASSERT_TRUE(StartHost(kovtest::host_profile(kNetnsPeerAddress, kUser, kPassword), ""));
        const HostRun run = RunUntilGatewayLogin();
        ASSERT_FALSE(Requests("/ssl-vpn/prelogin.esp").empty()) << run.err;
        std::vector<PeerRequest> logins = Requests("/tavro/getconfig.esp");
        ASSERT_FALSE(logins.empty()) << run.err;
        EXPECT_EQ(logins.back().answer_status, 200) << run.err;
        EXPECT_NE(run.status, 0) << run.err;
        EXPECT_NE(run.err.find(kStopText), std::string::npos) << run.err;
        EXPECT_TRUE(Requests("/ssl-vpn/login.esp").empty()) << run.err;
    }
    SCOPED_TRACE("accepted ticket");
    peer_.reset();
    ASSERT_NO_FATAL_FAILURE(GetTicket());
    ASSERT_NO_FATAL_FAILURE(StartKerberosPeer("no", {{"krb.gateway", "on"}}));
    ASSERT_TRUE(StartHost(kovtest::host_profile(kNetnsPeerAddress), ""));
    const HostRun run = RunUntilGatewayLogin();
    ExpectTicketTaken("/ssl-vpn/prelogin.esp", run);
    EXPECT_FALSE(Requests("/ssl-vpn/getconfig.esp").empty()) << run.err;
    EXPECT_NE(kovtest::read_file(state_ + "/DiagOutputDir/KovQvS.log")
                  .find("Gateway auth method: kerberos, auth src: kerberos"),
              std::string::npos);
}

}  // namespace
