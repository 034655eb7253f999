// The question about a portal certificate that does not verify, and what
// its answer lets through: tirnel-host as built (memory channel) against
// the test portal in a network namespace of the test's own, its gateway
// beside it with a certificate that verifies. Each row is one fault of the
// portal's certificate (past its end, before its start, another name, an
// authority the client does not trust), the certificates made for the
// test. The question names the fault the check found, in its own words,
// and no other; a refusal ends naming the portal; "Continue" takes that
// certificate for that connect, and the next connect, which meets another certificate with
// the same fault, asks again. A certificate not meant for servers is not
// asked about (no answer lets it through), and a gateway certificate past
// its end ends the connect naming that.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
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

constexpr char kGateway[] = "10.200.1.3";  // the portal's gateway, beside it
constexpr char kUser[] = "rowan";
constexpr char kPassword[] = "certfault-Secret-41b";

constexpr char kContinue[] = "select 0\n";
constexpr char kCancel[] = "select 1\n";

const std::string kServerExtensions =
    "basicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\nextendedKeyUsage = serverAuth\n";
const std::string kPortalName = std::string("subjectAltName = IP:") + kNetnsPeerAddress + "\n";

struct Fault {
    const char* name;
    const char* issuer;      // "root" is in the client's private ROOT store
    std::string extensions;  // of the portal's certificate
    const char* dates;       // openssl ca's validity arguments
    std::string detail;      // the question's line about it
    const char* validity;    // what the question says of its dates ("": not looked at)
};

const Fault kFaults[] = {
    {"expired", "root", kServerExtensions + kPortalName, "-startdate 20200101000000Z -enddate 20200201000000Z",
     std::string("The certificate of ") + kNetnsPeerAddress + " has expired.",
     "Valid from 2020-01-01 00:00:00 UTC to 2020-02-01 00:00:00 UTC"},
    {"not_yet_valid", "root", kServerExtensions + kPortalName, "-startdate 20990101000000Z -enddate 21000101000000Z",
     std::string("The certificate of ") + kNetnsPeerAddress + " is not yet valid.",
     "Valid from 2099-01-01 00:00:00 UTC to 2100-01-01 00:00:00 UTC"},
    {"another_name", "root", kServerExtensions + "subjectAltName = IP:10.200.1.9\n", "",
     std::string("The name on the certificate does not match ") + kNetnsPeerAddress + ".", ""},
    {"untrusted_ca", "stranger_ca", kServerExtensions + kPortalName, "",
     std::string("The certificate of ") + kNetnsPeerAddress + " was not issued by a trusted certificate authority.",
     ""},
};

// Two certificates of each fault ("_a" and "_b"), and the gateway's.
std::string fault_cert(const Fault& fault, const char* which) {
    return std::string("certfault_") + fault.name + which;
}

// A certificate of the portal's name and a trusted issuer that is meant
// for clients only.
constexpr char kClientOnlyCert[] = "certfault_client_only";
// The gateway's certificate, past its end.
constexpr char kExpiredGatewayCert[] = "certfault_gateway_expired";

void issue_certificates() {
    const TestPki& pki = TestPki::http_set();
    for (const Fault& fault : kFaults)
        for (const char* which : {"_a", "_b"})
            pki.issue(fault_cert(fault, which), "ec:P-256", fault.issuer, fault.extensions, fault.dates);
    pki.issue(kExpiredGatewayCert, "ec:P-256", "root",
              kServerExtensions + "subjectAltName = IP:" + kGateway + "\n",
              "-startdate 20200101000000Z -enddate 20200201000000Z");
    pki.issue(kClientOnlyCert, "ec:P-256", "root",
              "basicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
              "extendedKeyUsage = clientAuth\n" +
                  kPortalName);
    kovtest::issue_gateway_certificate("certfault_gateway", kGateway);
}

class PortalCertificateFault : public kovtest::HostNetnsConnect {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(HostNetnsConnect::SetUp());
        if (IsSkipped())
            return;
        static std::once_flag issued;  // once per test program
        std::call_once(issued, issue_certificates);
        ASSERT_EQ(kovtest::run_command(std::string("ip addr add ") + kGateway + "/32 dev lo"), 0);
        gateway_ = StartServer(kGateway, "certfault_gateway", "gateway");
        ASSERT_TRUE(gateway_->ok());
    }

    // The portal's configuration: its one gateway, and the test root as its
    // root CA.
    std::string Configuration() const {
        std::string text = kovtest::read_file(PortalConfig());
        const std::string named = std::string("<entry name=\"") + kNetnsPeerAddress + "\">";
        text.replace(text.find(named), named.size(), std::string("<entry name=\"") + kGateway + "\">");
        const std::string path = dir_.file("portal-config-certfault.xml");
        kovtest::write_file(path, text);
        return path;
    }

    std::unique_ptr<kovtest::VpnTestPeer> StartServer(const std::string& address, const std::string& cert,
                                                      const std::string& modules) const {
        return kovtest::start_netns_peer(address, cert, modules, {kUser, kPassword}, Configuration());
    }

    // The portal with that certificate; a portal running before is stopped
    // first.
    void StartPortal(const std::string& cert) {
        peer_.reset();
        peer_ = StartServer(kNetnsPeerAddress, cert, "portal");
        ASSERT_TRUE(peer_->ok());
    }

    size_t PortalLogins() const { return peer_->requests("/tavro/getconfig.esp").size(); }
    size_t GatewayLogins() const { return gateway_->requests("/ssl-vpn/getconfig.esp").size(); }

    // One connect from the client's state directory with the prompt script
    // (none: no terminal), until the gateway has logged it in (then stopped
    // with Ctrl-C) or it ended by itself.
    HostRun Connect(const std::optional<std::string>& prompts) {
        return ConnectUntilLoggedIn(kovtest::host_profile(kNetnsPeerAddress, kUser, kPassword), prompts, *gateway_);
    }

    // With no terminal the question is shown, then the connect ends saying
    // nobody could answer it. The question names the row's fault, no other,
    // and the certificate's dates.
    void ExpectAskedAbout(const Fault& fault) {
        HostRun run = Connect(std::nullopt);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(ends_with(run.last_line, std::string(": the certificate of portal ") + kNetnsPeerAddress +
                                                 " needs confirming and there is no terminal to ask "
                                                 "(answer it with --prompts)"))
            << run.err;
        for (const Fault& other : kFaults)
            EXPECT_EQ(run.err.find(other.detail) != std::string::npos, other.detail == fault.detail)
                << other.name << " in\n"
                << run.err;
        EXPECT_NE(run.err.find(fault.validity), std::string::npos) << run.err;
        // The emphasis closes on the fault's line, not on a line of its own.
        EXPECT_NE(run.err.find(fault.detail + " **\n"), std::string::npos) << run.err;
        EXPECT_EQ(PortalLogins(), 0u) << "no credential went to an unconfirmed portal";
    }

    std::unique_ptr<kovtest::VpnTestPeer> gateway_;
};

// The question names the fault; refused, the connect ends naming the
// portal, and nothing reached it but the pre-login.
TEST_F(PortalCertificateFault, TheQuestionNamesTheFaultAndARefusalThePortal) {
    for (const Fault& fault : kFaults) {
        SCOPED_TRACE(fault.name);
        ASSERT_NO_FATAL_FAILURE(StartPortal(fault_cert(fault, "_a")));
        ExpectAskedAbout(fault);
        HostRun refused = Connect(kCancel);
        EXPECT_EQ(refused.status, 1) << refused.err;
        EXPECT_TRUE(ends_with(refused.last_line, std::string(": The certificate of portal ") + kNetnsPeerAddress +
                                                     " was not accepted."))
            << refused.err;
        EXPECT_EQ(PortalLogins(), 0u) << refused.err;
    }
}

// "Continue" takes the certificate the question was about: the login goes
// to the portal and on to its gateway. The next connect from the same state
// directory meets another certificate with the same fault: it asks again,
// and takes that one only once it is accepted.
TEST_F(PortalCertificateFault, ContinueTakesThatCertificateForThatConnect) {
    for (const Fault& fault : kFaults) {
        SCOPED_TRACE(fault.name);
        ASSERT_NO_FATAL_FAILURE(StartPortal(fault_cert(fault, "_a")));
        const size_t gatewayBefore = GatewayLogins();
        HostRun accepted = Connect(kContinue);
        EXPECT_EQ(PortalLogins(), 1u) << accepted.err;
        EXPECT_EQ(GatewayLogins(), gatewayBefore + 1) << accepted.err;

        ASSERT_NO_FATAL_FAILURE(StartPortal(fault_cert(fault, "_b")));
        ExpectAskedAbout(fault);
        HostRun again = Connect(kContinue);
        EXPECT_EQ(PortalLogins(), 1u) << again.err;
        EXPECT_EQ(GatewayLogins(), gatewayBefore + 2) << again.err;
    }
}

// A gateway whose certificate expired, behind a portal the user accepted:
// the connect ends naming the fault, not only that the certificate did
// not verify, and the gateway gets no login.
TEST_F(PortalCertificateFault, AnExpiredGatewayCertificateIsNamed) {
    gateway_.reset();
    gateway_ = StartServer(kGateway, kExpiredGatewayCert, "gateway");
    ASSERT_TRUE(gateway_->ok());
    ASSERT_NO_FATAL_FAILURE(StartPortal(fault_cert(kFaults[0], "_a")));
    HostRun run = Connect(kContinue);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(ends_with(run.last_line, std::string(": the certificate of gateway ") + kGateway + " has expired"))
        << run.err;
    EXPECT_EQ(PortalLogins(), 1u) << run.err;
    EXPECT_EQ(GatewayLogins(), 0u) << run.err;
    EXPECT_TRUE(gateway_->requests("/ssl-vpn/login.esp").empty()) << run.err;
}

// A certificate not meant for servers stays refused whatever the user
// answers: no question offers a "Continue" that could not pass, and the
// connect ends naming the fault, with no terminal as with an answer that
// would continue.
TEST_F(PortalCertificateFault, ACertificateNotForServersOffersNoContinue) {
    ASSERT_NO_FATAL_FAILURE(StartPortal(kClientOnlyCert));
    for (const std::optional<std::string>& prompts : {std::optional<std::string>(), std::optional<std::string>(kContinue)}) {
        SCOPED_TRACE(prompts ? "an answer that continues" : "no terminal");
        HostRun run = Connect(prompts);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(ends_with(run.last_line, std::string(": The certificate of portal ") + kNetnsPeerAddress +
                                                 " is not meant for server authentication."))
            << run.err;
        EXPECT_EQ(run.err.find("Continue"), std::string::npos) << run.err;
        EXPECT_EQ(PortalLogins(), 0u) << run.err;
    }
}

}  // namespace
