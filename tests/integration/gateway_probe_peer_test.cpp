// The real probe of the external discovery against a TLS peer on the
// loopback address: it completes a TLS handshake with any certificate, sends
// nothing else, measures, and checks the certificate's name afterwards; an
// address where nothing listens is unreachable. Then a whole discovery over
// real probes (tunnel creation scripted).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gateway/CKovGatewayList.h"
#include "discovery_test_support.h"
#include "external_discovery_support.h"
#include "gateway/kov_gateway_discovery.h"
#include "log_capture.h"
#include "loopback_ports.h"
#include "service_test_support.h"
#include "child_process.h"
#include "test_support.h"
#include "tls_peer.h"

namespace {

using kovtest::ScriptedExternalGateway;
using kovtest::TestPki;

// The scripted gateway peer (tests/peers/gateway_tls_peer.py) for one
// connection that it closes without answering; it records what the client
// sent before closing (an empty request when nothing came).
class ProbePeer {
public:
    ProbePeer(const std::string& cert, const std::string& key) {
        kovtest::write_file(dir_.file("script.json"), "{\"cert\": \"" + cert + "\", \"key\": \"" + key +
                                                          "\", \"connections\": [{\"drop\": true}]}");
        if (!child_.start({"/usr/bin/python3", kovtest::source_dir() + "/peers/gateway_tls_peer.py",
                           dir_.file("script.json"), dir_.file("record.jsonl")}))
            return;
        std::string line;
        if (child_.read_line(line) && line.rfind("PORT ", 0) == 0)
            port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
    }
    uint16_t port() const { return port_; }
    // What the peer recorded once the connection ended (waits for it; the
    // deadline is only a safety net).
    std::string record() {
        const std::string path = dir_.file("record.jsonl");
        kovtest::wait_until([&] { return kovtest::file_exists(path) && !kovtest::read_file(path).empty(); });
        child_.wait();
        return kovtest::file_exists(path) ? kovtest::read_file(path) : "";
    }

private:
    kovtest::TempDir dir_;
    kovtest::ChildProcess child_;
    uint16_t port_ = 0;
};

class GatewayProbePeer : public ::testing::Test {
protected:
    GatewayProbePeer() { service_.Portal().Address().SetUseIpv6(false); }

    kovtest::ServiceStateDir dir_;
    kovtest::DiscoveryService service_;
};

TEST_F(GatewayProbePeer, HandshakeWithAnyCertificateNameCheckedAfterwards) {
    const TestPki& pki = TestPki::get();
    const struct {
        const char* name;
        std::string cert, key;
        const char* server_name;  // the host is a name; null: the address
        bool name_matches;
    } cases[] = {
        {"verified leaf, by address", pki.leaf, pki.leaf_key, nullptr, true},
        {"verified leaf, by name", pki.leaf, pki.leaf_key, "tls.test", true},
        {"wrong name", pki.wrong_name, pki.wrong_name_key, "tls.test", false},
        {"self-signed", pki.self_signed, pki.self_signed_key, nullptr, true},
        {"expired", pki.expired, pki.expired_key, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbePeer peer(c.cert, c.key);
        ASSERT_NE(peer.port(), 0);
        ScriptedExternalGateway gateway(&service_, c.server_name ? c.server_name : "127.0.0.1", "127.0.0.1", nullptr);
        gateway.m_nPort = peer.port();
        if (c.server_name) {
            gateway.m_bHostIsName = 1;
            gateway.m_pszServerName = kov_strdup(c.server_name);
        }
        kovtest::LogCapture log;
        ASSERT_EQ(gateway.ProcessGatewayAsExternal(), 1) << log.all();
        EXPECT_GT(gateway.m_nResponseTime, 0);
        EXPECT_EQ(gateway.m_nHandshakeTime, gateway.m_nResponseTime);
        EXPECT_GE(gateway.m_nTcpConnectTime, 1);
        EXPECT_TRUE(gateway.m_bProbed);
        EXPECT_FALSE(gateway.m_bConnectFailed);
        EXPECT_EQ((gateway.m_nCertFlags & KOV_GW_CERT_NAME_MATCHES) != 0, c.name_matches);
        // Without a trusted root CA in the portal configuration.
        EXPECT_EQ(gateway.m_nCertFlags & KOV_GW_CERT_CHAIN_VERIFIED, 0u);
        EXPECT_TRUE(log.contains("Root ca does not exist."));
        // The peer saw a handshake and a close, and not a byte of a request.
        EXPECT_EQ(peer.record(), "{\"request\": \"\"}\n");
    }
}

TEST_F(GatewayProbePeer, NothingListeningIsUnreachable) {
    ScriptedExternalGateway gateway(&service_, "127.0.0.1", "127.0.0.1", nullptr);
    gateway.m_nPort = kovtest::free_loopback_port();
    kovtest::LogCapture log;
    EXPECT_EQ(gateway.ProcessGatewayAsExternal(), 0);
    EXPECT_EQ(static_cast<uint32_t>(gateway.m_nResponseTime), 0xFFFFFFFFu);
    EXPECT_STREQ(gateway.m_strLastError.c_str(), "TCP connection failed");
    EXPECT_TRUE(gateway.m_bConnectFailed);
    EXPECT_TRUE(log.contains("Already tried ipv4"));
}

TEST_F(GatewayProbePeer, DiscoveryOverRealProbes) {
    const TestPki& pki = TestPki::get();
    ProbePeer first(pki.leaf, pki.leaf_key);
    ProbePeer second(pki.leaf, pki.leaf_key);
    ASSERT_TRUE(first.port() && second.port());
    service_.m_gwList = new CKovGatewayList(&service_);
    CKovGatewayList& list = *service_.m_gwList;
    auto add = [&](const char* host, uint16_t port) {
        auto* gateway = new ScriptedExternalGateway(&service_, host, "127.0.0.1", nullptr);
        gateway->m_nPort = port;
        list.AddExternalGateway(gateway);
        return gateway;
    };
    ScriptedExternalGateway* a = add("a.test", first.port());
    ScriptedExternalGateway* b = add("b.test", second.port());
    ScriptedExternalGateway* down = add("down.test", kovtest::free_loopback_port());
    kovtest::LogCapture log;
    EXPECT_EQ(list.DiscoverExternal(), 1);
    EXPECT_TRUE(list.m_pBestGateway == a || list.m_pBestGateway == b);
    EXPECT_EQ(list.GetSortedCount(), 2);
    EXPECT_EQ(static_cast<uint32_t>(down->m_nResponseTime), 0xFFFFFFFFu);
    EXPECT_STREQ(down->m_strLastError.c_str(), "TCP connection failed");
    EXPECT_TRUE(down->tunnel_attempts.empty());
    EXPECT_TRUE(log.contains("=========== Sorting result ============="));
    kov_set_last_connected_gateway("");
}

}  // namespace
