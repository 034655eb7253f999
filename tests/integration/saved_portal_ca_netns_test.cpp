// The portal's root CA that a connect saves ("tca.cer"), and the connects
// after it from the same state directory: tirnel-host as built (memory
// channel) against the test portal and gateways in a network namespace of
// the test's own, whose certificates come from a CA that the client's
// stores do not hold. The user accepts the portal's certificate once; the
// configuration then names its CA, and every later connect takes the
// portal and the gateways that CA verifies without asking. A portal whose
// certificate moved to another CA is asked about again, every time; a
// certificate refused once the check counted it as trusted is a
// certificate refusal, never a network failure with the cached
// configuration behind it. A gateway whose certificate the saved CA does
// not verify is refused on its certificate, and the connect says so.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host_netns_connect.h"
#include "test_support.h"
#include "tls_peer.h"
#include "tunnel_host_netns.h"
#include "vpn_test_peer.h"

namespace {

using kovtest::ends_with;
using kovtest::HostRun;
using kovtest::kNetnsPeerAddress;
using kovtest::TestPki;

constexpr char kOtherGateway[] = "10.200.1.3";  // a gateway of its own, beside the portal
constexpr char kUser[] = "dana";
constexpr char kPassword[] = "savedca-Secret-6e1";
// The CA of the portal and its gateways, and the one the portal moves to:
// neither is in the client's stores.
constexpr char kProfileCa[] = "stranger_ca";
constexpr char kOtherCa[] = "client_ca";

constexpr char kAccept[] = "select 0\n";  // "Continue" at the certificate prompt
constexpr char kNoAnswers[] = "";

const std::string kServerExtensions =
    "basicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\nextendedKeyUsage = serverAuth\n";

// The servers' certificates: the portal's and another gateway's from the
// profile's CA, the portal's after it moved to the other CA, and one of the
// profile's CA that is not for servers, and another gateway's from the
// other CA.
void issue_certificates() {
    const TestPki& pki = TestPki::http_set();
    const std::string portal = std::string("subjectAltName = IP:") + kNetnsPeerAddress + "\n";
    pki.issue("savedca_portal", "ec:P-256", kProfileCa, kServerExtensions + portal);
    pki.issue("savedca_gateway", "ec:P-256", kProfileCa,
              kServerExtensions + "subjectAltName = IP:" + kOtherGateway + "\n");
    pki.issue("savedca_moved", "ec:P-256", kOtherCa, kServerExtensions + portal);
    pki.issue("savedca_gateway_other_ca", "ec:P-256", kOtherCa,
              kServerExtensions + "subjectAltName = IP:" + kOtherGateway + "\n");
    pki.issue("savedca_client_only", "ec:P-256", kProfileCa,
              "basicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
              "extendedKeyUsage = clientAuth\n" +
                  portal);
}

class SavedPortalCa : public kovtest::HostNetnsConnect {
protected:
    static void SetUpTestSuite() {
        HostNetnsConnect::SetUpTestSuite();
        if (geteuid() == 0)
            issue_certificates();
    }

    void SetUp() override {
        HostNetnsConnect::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(kovtest::run_command(std::string("ip addr add ") + kOtherGateway + "/32 dev lo"), 0);
    }

    // The portal's configuration: its one gateway at the address, and the
    // profile's CA as its root CA.
    std::string Configuration(const std::string& gateway) const {
        std::string text = kovtest::read_file(kovtest::source_dir() + "/data/portal_config/gateway_netns.xml");
        const std::string named = std::string("<entry name=\"") + kNetnsPeerAddress + "\">";
        text.replace(text.find(named), named.size(), "<entry name=\"" + gateway + "\">");
        text.insert(text.rfind("</policy>"), "  <root-ca>\n    <entry name=\"savedca-root\">\n      <cert>" +
                                                 kovtest::read_file(TestPki::http_set().cert(kProfileCa)) +
                                                 "</cert>\n    </entry>\n  </root-ca>\n");
        const std::string path = dir_.file("portal-config-" + gateway + ".xml");
        kovtest::write_file(path, text);
        return path;
    }

    std::unique_ptr<kovtest::VpnTestPeer> StartServer(const std::string& address, const std::string& cert,
                                                      const std::string& modules, const std::string& gateway) {
        auto peer = kovtest::start_netns_peer(address, cert, modules, {kUser, kPassword}, Configuration(gateway));
        EXPECT_TRUE(peer->ok());
        return peer;
    }

    // The portal (and gateway) at the peer's address with that certificate;
    // a peer running there before is stopped first.
    void StartPortal(const std::string& cert) {
        peer_.reset();
        peer_ = StartServer(kNetnsPeerAddress, cert, "portal,gateway", kNetnsPeerAddress);
        ASSERT_TRUE(peer_->ok());
    }

    // The portal alone at the peer's address, naming the gateway of its own
    // at kOtherGateway, which is started with that certificate.
    std::unique_ptr<kovtest::VpnTestPeer> StartPortalAndOtherGateway(const std::string& gatewayCert) {
        peer_ = StartServer(kNetnsPeerAddress, "savedca_portal", "portal", kOtherGateway);
        EXPECT_TRUE(peer_->ok());
        return StartServer(kOtherGateway, gatewayCert, "gateway", kOtherGateway);
    }

    // The gateway's configuration requests so far: one for each connect
    // that logged in to the gateway.
    size_t GatewayLogins(const kovtest::VpnTestPeer& gateway) const {
        return gateway.requests("/ssl-vpn/getconfig.esp").size();
    }

    // One connect from the client's state directory with the answers given
    // to its prompts, until the gateway has logged it in (then stopped with
    // Ctrl-C) or it ended by itself.
    HostRun Connect(const std::string& prompts, const kovtest::VpnTestPeer& gateway) {
        return ConnectUntilLoggedIn(kovtest::host_profile(kNetnsPeerAddress, kUser, kPassword), prompts, gateway);
    }

    bool SavedRootCa() const { return kovtest::file_exists(state_ + "/tca.cer"); }

    // What the connect's end says of a portal certificate nobody confirmed.
    static std::string Unconfirmed() {
        return std::string(": the certificate of portal ") + kNetnsPeerAddress +
               " needs confirming and the prompt script has no answer left";
    }
};

// The user accepts the portal's certificate once; the connects after it
// from the same state directory log in without a question, every time.
TEST_F(SavedPortalCa, ConnectsAfterTheAcceptedOneTrustTheSavedCa) {
    ASSERT_NO_FATAL_FAILURE(StartPortal("savedca_portal"));
    ASSERT_FALSE(SavedRootCa());
    // Nobody to answer: the first connect asks.
    HostRun unanswered = Connect(kNoAnswers, *peer_);
    EXPECT_EQ(unanswered.status, 1) << unanswered.err;
    EXPECT_TRUE(ends_with(unanswered.last_line, Unconfirmed())) << unanswered.err;

    HostRun accepted = Connect(kAccept, *peer_);
    ASSERT_EQ(GatewayLogins(*peer_), 1u) << accepted.err;
    ASSERT_TRUE(SavedRootCa());
    for (size_t connect = 2; connect <= 4; ++connect) {
        SCOPED_TRACE("connect " + std::to_string(connect));
        HostRun again = Connect(kNoAnswers, *peer_);
        EXPECT_EQ(GatewayLogins(*peer_), connect) << again.err;
        EXPECT_EQ(again.err.find("needs confirming"), std::string::npos) << again.err;
    }
}

// A gateway of its own whose certificate the portal's CA issued: taken on
// the connect that saved the CA, and on the next.
TEST_F(SavedPortalCa, AGatewayOfTheSavedCaIsTrustedToo) {
    std::unique_ptr<kovtest::VpnTestPeer> gateway = StartPortalAndOtherGateway("savedca_gateway");
    ASSERT_TRUE(peer_->ok() && gateway->ok());
    HostRun first = Connect(kAccept, *gateway);
    EXPECT_EQ(GatewayLogins(*gateway), 1u) << first.err;
    HostRun second = Connect(kNoAnswers, *gateway);
    EXPECT_EQ(GatewayLogins(*gateway), 2u) << second.err;
}

// The portal's certificate now comes from a CA the saved one is not: the
// user is asked again, on every connect, and nothing goes to the gateway
// of the cached configuration meanwhile. Accepted, it passes for the
// portal's login; the gateway, which the saved CA does not verify either,
// is not given the user's login on the strength of the portal's acceptance.
TEST_F(SavedPortalCa, APortalThatMovedToAnotherCaIsAskedAboutAgain) {
    ASSERT_NO_FATAL_FAILURE(StartPortal("savedca_portal"));
    HostRun accepted = Connect(kAccept, *peer_);
    ASSERT_EQ(GatewayLogins(*peer_), 1u) << accepted.err;

    ASSERT_NO_FATAL_FAILURE(StartPortal("savedca_moved"));
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        HostRun unanswered = Connect(kNoAnswers, *peer_);
        EXPECT_EQ(unanswered.status, 1) << unanswered.err;
        EXPECT_TRUE(ends_with(unanswered.last_line, Unconfirmed())) << unanswered.err;
        EXPECT_TRUE(peer_->requests("/ssl-vpn/prelogin.esp").empty()) << unanswered.err;
        EXPECT_TRUE(peer_->requests("/tavro/getconfig.esp").empty()) << unanswered.err;
    }
    HostRun acceptedAgain = Connect(kAccept, *peer_);
    EXPECT_EQ(peer_->requests("/tavro/getconfig.esp").size(), 1u) << acceptedAgain.err;
    EXPECT_TRUE(peer_->requests("/ssl-vpn/prelogin.esp").empty()) << acceptedAgain.err;
    EXPECT_TRUE(peer_->requests("/ssl-vpn/login.esp").empty()) << acceptedAgain.err;
}

// The saved CA verifies the portal's certificate, but the HTTPS requests
// refuse it (it is not for servers): the connect ends on the portal's
// certificate, naming its fault without asking about it (no answer could
// let it through), and never falls back to the cached configuration and
// its gateway.
TEST_F(SavedPortalCa, ACertificateRefusedAfterTheCheckIsNoNetworkFailure) {
    ASSERT_NO_FATAL_FAILURE(StartPortal("savedca_portal"));
    HostRun accepted = Connect(kAccept, *peer_);
    ASSERT_EQ(GatewayLogins(*peer_), 1u) << accepted.err;

    ASSERT_NO_FATAL_FAILURE(StartPortal("savedca_client_only"));
    const std::string not_for_servers =
        std::string(": The certificate of portal ") + kNetnsPeerAddress + " is not meant for server authentication.";
    struct Case {
        const char* name;
        const char* prompts;
        std::string cause;
    } cases[] = {
        {"nobody answers", kNoAnswers, not_for_servers},
        {"an answer that accepts", kAccept, not_for_servers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostRun run = Connect(c.prompts, *peer_);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(ends_with(run.last_line, c.cause)) << run.err;
        EXPECT_EQ(run.err.find("The network connection is unreachable"), std::string::npos) << run.err;
        EXPECT_TRUE(peer_->requests("/ssl-vpn/prelogin.esp").empty()) << run.err;
    }
}

// A gateway of its own whose certificate comes from a CA that neither the
// client's stores nor the saved one hold: the user accepted the portal's
// certificate, not the gateway's, so the gateway is refused before it gets
// the user's login. The connect ends naming the gateway's certificate,
// never the network, on the connect that saved the CA and on the next.
TEST_F(SavedPortalCa, AGatewayOfAnUntrustedCaEndsOnItsCertificate) {
    std::unique_ptr<kovtest::VpnTestPeer> gateway = StartPortalAndOtherGateway("savedca_gateway_other_ca");
    ASSERT_TRUE(peer_->ok() && gateway->ok());
    // The gateway as the portal's configuration describes it.
    const std::string cause =
        "Gateway Test gateway: Could not verify the server certificate of the gateway. If the issue persists, "
        "contact your administrator.";
    struct Case {
        const char* name;
        const char* prompts;
    } cases[] = {{"the portal's certificate accepted", kAccept}, {"the saved CA trusted", kNoAnswers}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostRun run = Connect(c.prompts, *gateway);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(ends_with(run.last_line, cause)) << run.err;
        EXPECT_EQ(run.err.find("The network connection is unreachable"), std::string::npos) << run.err;
        EXPECT_TRUE(gateway->requests("/ssl-vpn/prelogin.esp").empty()) << run.err;
        EXPECT_TRUE(gateway->requests("/ssl-vpn/login.esp").empty()) << run.err;
        EXPECT_TRUE(SavedRootCa());
    }
    EXPECT_EQ(peer_->requests("/tavro/getconfig.esp").size(), 2u);
}

}  // namespace
