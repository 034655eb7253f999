// A client certificate delivered by the portal's configuration, end to end:
// tirnel-host logs in to the test portal, whose configuration carries a
// certificate and its enciphered key, and then to a test gateway that
// refuses every connection without a certificate of the client CA. The
// gateway keeps what it was presented; it must be the delivered
// certificate, the one the client wrote to its "cc.cer" and "cc.pfx".
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "host_netns_connect.h"
#include "test_support.h"
#include "tls_peer.h"
#include "tunnel_host_netns.h"
#include "vpn_test_peer.h"

namespace {

using kovtest::PeerRequest;
using kovtest::TestPki;

constexpr char kGatewayAddress[] = "10.200.1.3";  // the portal is at kNetnsPeerAddress
constexpr char kUser[] = "carol";
constexpr char kPassword[] = "cc-Secret-3b9";
constexpr char kKeyPassphrase[] = "cc-key-Pass-81d";

// The SHA-256 fingerprint openssl gives of a certificate ("x509": the first
// of a PEM file; "pkcs12": the client certificate of a PKCS#12 file); empty
// when openssl cannot read it.
std::string fingerprint(const std::string& kind, const std::string& path, const std::string& pass = "") {
    const std::string read = kind == "pkcs12"
                                 ? "openssl pkcs12 -in " + path + " -passin pass:" + pass + " -clcerts -nokeys | "
                                 : "";
    int status = 0;
    const std::string out = kovtest::command_output(
        read + "openssl x509 -noout -fingerprint -sha256" + (read.empty() ? " -in " + path : "") + " 2>/dev/null",
        &status);
    return status == 0 ? out : "";
}

class DeliveredClientCert : public kovtest::HostNetnsConnect {
protected:
    static void SetUpTestSuite() {
        HostNetnsConnect::SetUpTestSuite();
        if (geteuid() != 0)
            return;
        const TestPki& pki = TestPki::http_set();
        kovtest::issue_gateway_certificate("delivered_gateway", kGatewayAddress);
        pki.issue("delivered_client", "ec:P-256", "client_ca",
                  "basicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
                  "extendedKeyUsage = clientAuth\n",
                  "", "Delivered Client");
    }

    void SetUp() override {
        HostNetnsConnect::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(kovtest::run_command(std::string("ip addr add ") + kGatewayAddress + "/32 dev lo"), 0);
    }

    // The certificate and its key enciphered with the passphrase, as the
    // configuration's "client-cert" carries them.
    std::string DeliveredPem() const {
        const TestPki& pki = TestPki::http_set();
        int status = 0;
        const std::string key = kovtest::command_output("openssl pkey -in " + pki.key("delivered_client") +
                                                            " -aes256 -passout pass:" + kKeyPassphrase,
                                                        &status);
        EXPECT_EQ(status, 0);
        return kovtest::read_file(pki.cert("delivered_client")) + key;
    }

    // The portal's configuration: the gateway at its own address, the test
    // root as root CA, and the client certificate.
    std::string ConfigurationScript() const {
        std::string text = kovtest::read_file(PortalConfig());
        const std::string named = std::string("<entry name=\"") + kovtest::kNetnsPeerAddress + "\">";
        text.replace(text.find(named), named.size(), std::string("<entry name=\"") + kGatewayAddress + "\">");
        text.insert(text.rfind("</policy>"), "  <client-cert>\n    <pem>" + DeliveredPem() +
                                                 "</pem>\n    <passphrase>" + kKeyPassphrase +
                                                 "</passphrase>\n  </client-cert>\n");
        const std::string path = dir_.file("portal-config-cc.xml");
        kovtest::write_file(path, text);
        return "{\"portal\": {\"config\": \"" + path + "\"}}";
    }

    void StartGateway() {
        const TestPki& pki = TestPki::http_set();
        kovtest::VpnTestPeer::Options o;
        o.address = kGatewayAddress;
        o.port = 443;
        o.cert = pki.cert("delivered_gateway");
        o.key = pki.key("delivered_gateway");
        o.client_ca = pki.cert("client_ca");
        o.modules = "gateway,clientcert";
        o.users = {{kUser, kPassword}};
        o.sets = {{"clientcert.record", presented_}, {"gateway.ipsec", "off"}};
        gateway_ = std::make_unique<kovtest::VpnTestPeer>(o);
        ASSERT_TRUE(gateway_->ok());
    }

    const std::string presented_ = dir_.file("presented.pem");
    std::unique_ptr<kovtest::VpnTestPeer> gateway_;
};

TEST_F(DeliveredClientCert, GatewayLoginPresentsTheCertificateOfTheConfiguration) {
    ASSERT_NO_FATAL_FAILURE(StartPeer(ConfigurationScript(), {}, {{kUser, kPassword}}));
    ASSERT_NO_FATAL_FAILURE(StartGateway());
    ASSERT_TRUE(StartHost(kovtest::host_profile(kovtest::kNetnsPeerAddress, kUser, kPassword), ""));
    ASSERT_TRUE(kovtest::wait_until(
        [&] { return !gateway_->requests("/ssl-vpn/getconfig.esp").empty() || !host_.running(); },
        std::chrono::minutes(3)))
        << kovtest::read_file(err_);
    host_.stop();

    // The gateway logged the user in over connections that presented a
    // certificate (it takes none without).
    const std::vector<PeerRequest> logins = gateway_->requests("/ssl-vpn/login.esp");
    ASSERT_EQ(logins.size(), 1u) << kovtest::read_file(err_);
    EXPECT_EQ(logins[0].field("user"), kUser);

    const std::string delivered = fingerprint("x509", TestPki::http_set().cert("delivered_client"));
    ASSERT_NE(delivered, "");
    // Every certificate presented is the delivered one.
    const std::string presented = kovtest::read_file(presented_);
    ASSERT_NE(presented, "");
    size_t count = 0;
    for (size_t at = presented.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
         at = presented.find("-----BEGIN CERTIFICATE-----", at + 1), ++count) {
        const std::string one = dir_.file("presented-" + std::to_string(count) + ".pem");
        kovtest::write_file(one, presented.substr(at, presented.find("-----END CERTIFICATE-----", at) + 26 - at));
        EXPECT_EQ(fingerprint("x509", one), delivered) << "certificate " << count;
    }
    EXPECT_GE(count, 2u) << "the pre-login and the login";

    // The client's files hold it too; the private key only in "cc.pfx",
    // behind the delivered passphrase.
    EXPECT_EQ(fingerprint("x509", state_ + "/cc.cer"), delivered);
    EXPECT_EQ(fingerprint("pkcs12", state_ + "/cc.pfx", kKeyPassphrase), delivered);
}

}  // namespace
