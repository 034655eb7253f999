// Revocation data goes the way of the request, through its proxy. The client
// runs on a thread of its own in a network namespace whose one way out is a
// real tinyproxy in this test's namespace, where the HTTPS server and the
// CRL server listen on loopback: the CRL is reachable through the proxy
// alone. A valid certificate passes the strict check, a revoked one is
// refused as revoked, and a source that does not answer is named as such.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "https_test_peers.h"
#include "kovplatform/cert_store.h"
#include "kovplatform/http_client.h"
#include "loopback_server.h"
#include "netns.h"
#include "scoped_state_dir.h"
#include "test_support.h"
#include "tinyproxy_peer.h"
#include "tls_peer.h"

namespace {

using namespace kovplatform;

constexpr char kProxyAddress[] = "10.210.0.1";  // this namespace's end of the link
constexpr char kClientAddress[] = "10.210.0.2";

const char kServer[] = "basicConstraints = critical,CA:FALSE\n"
                       "keyUsage = critical,digitalSignature\n"
                       "extendedKeyUsage = serverAuth\n"
                       "subjectAltName = DNS:localhost,IP:127.0.0.1\n";

// Made once, while the process has one thread: this process in a namespace
// of its own, and the client's namespace beside it, linked by a veth pair.
class ProxyOnlyNetwork {
public:
    static const ProxyOnlyNetwork& get() {
        static ProxyOnlyNetwork network;
        return network;
    }
    bool ok() const { return ok_; }

    // Runs action on a thread in the client's namespace.
    void as_client(const std::function<void()>& action) const {
        std::thread client([&] {
            int fd = open(client_.path().c_str(), O_RDONLY | O_CLOEXEC);
            const bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0)
                close(fd);
            if (!entered) {
                ADD_FAILURE() << "cannot enter the client's namespace";
                return;
            }
            action();
        });
        client.join();
    }

private:
    ProxyOnlyNetwork() {
        if (geteuid() != 0 || !kovtest::enter_private_network() || !client_.ok())
            return;
        const std::string link = std::string("ip addr add ") + kProxyAddress + "/24 dev kvp0";
        const std::string client_link = std::string("ip addr add ") + kClientAddress + "/24 dev kvp1";
        ok_ = kovtest::run_command("ip link add kvp0 type veth peer name kvp1 netns " + client_.path()) == 0 &&
              kovtest::run_command(link) == 0 && kovtest::run_command("ip link set kvp0 up") == 0 &&
              kovtest::run_command(client_.shell(client_link)) == 0 &&
              kovtest::run_command(client_.shell("ip link set kvp1 up")) == 0 &&
              kovtest::run_command(client_.shell("ip link set lo up")) == 0;
    }

    kovtest::HeldNetworkNamespace client_;
    bool ok_ = false;
};

class RevocationThroughProxy : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki_ = &kovtest::TestPki::http_set();
        ProxyOnlyNetwork::get();
    }
    void SetUp() override {
        if (!ProxyOnlyNetwork::get().ok())
            GTEST_SKIP() << "needs root for network namespaces";
        CertStore::root().add_encoded_certificate(kovtest::read_file(pki_->cert("root")));
    }

    struct Outcome {
        int status = 0;
        uint32_t code = 0;
        CertConditionSet found;
        std::string message;
    };

    // A strict request from the client's namespace, through the proxy, to
    // an HTTPS server with the certificate.
    Outcome strict_request(const std::string& name, uint16_t proxy_port) {
        kovtest::HttpsTestServer server(pki_->cert(name), pki_->key(name));
        EXPECT_TRUE(server.ok());
        HttpClientFilter filter;
        filter.revocation = RevocationCheck::WhereNamed;
        filter.proxy = HttpProxy(kProxyAddress, proxy_port);
        HttpRequest request;
        request.uri = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
        Outcome outcome;
        ProxyOnlyNetwork::get().as_client([&] {
            try {
                HttpResponse response = HttpClient(filter).send(request);
                outcome.status = response.status;
                outcome.found = response.transport.server_certificate_errors;
            } catch (const HttpError& error) {
                outcome.code = error.code();
                outcome.found = error.transport().server_certificate_errors;
                outcome.message = error.what();
            }
        });
        return outcome;
    }

    static const kovtest::TestPki* pki_;
    kovtest::ScopedStateDir dir_;
};

const kovtest::TestPki* RevocationThroughProxy::pki_ = nullptr;

TEST_F(RevocationThroughProxy, CrlReachableOnlyThroughTheProxyDecides) {
    kovtest::PathHttpServer crls;
    ASSERT_TRUE(crls.ok());
    const std::string silent_port = std::to_string(kovtest::free_loopback_port());
    pki_->issue("rvp_good", "ec:P-256", "root", std::string(kServer) + "crlDistributionPoints = URI:" +
                                                    crls.url("/root.crl") + "\n", "", "localhost");
    pki_->issue("rvp_revoked", "ec:P-256", "root", std::string(kServer) + "crlDistributionPoints = URI:" +
                                                       crls.url("/root.crl") + "\n", "", "localhost");
    pki_->issue("rvp_silent", "ec:P-256", "root",
                std::string(kServer) + "crlDistributionPoints = URI:http://127.0.0.1:" + silent_port + "/root.crl\n",
                "", "localhost");
    pki_->revoke("root", "rvp_revoked");
    kovtest::TempDir folder;
    pki_->gencrl("root", folder.file("root.crl"));
    crls.put("/root.crl", kovtest::read_file(folder.file("root.crl")));
    kovtest::TinyproxyPeer proxy(kovtest::TinyproxyPeer::Options{kovtest::free_loopback_port(), 0, "", "", false});
    ASSERT_TRUE(proxy.ready());

    Outcome good = strict_request("rvp_good", proxy.port());
    EXPECT_EQ(good.status, 200) << good.message;
    EXPECT_TRUE(good.found.empty()) << good.found.to_string();
    EXPECT_EQ(crls.asked(), std::vector<std::string>{"/root.crl"});

    Outcome revoked = strict_request("rvp_revoked", proxy.port());
    EXPECT_EQ(revoked.code, kHttpErrorCertRevoked) << revoked.message;
    EXPECT_EQ(revoked.found, CertConditionSet{CertCondition::Revoked});

    Outcome silent = strict_request("rvp_silent", proxy.port());
    EXPECT_EQ(silent.code, kHttpErrorCertRevocationFailed) << silent.message;
    EXPECT_EQ(silent.found, CertConditionSet{CertCondition::RevocationFailure});
    EXPECT_NE(silent.message.find("revocation status of /CN=localhost unknown: 127.0.0.1:" + silent_port +
                                  " did not answer"),
              std::string::npos)
        << silent.message;
}

}  // namespace
