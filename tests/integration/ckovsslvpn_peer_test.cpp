// The portable SSL tunnel against the test gateway's SSL tunnel end on
// loopback: it trusts only the certificate the user accepted, sends the
// request with user and cookie encoded, and carries frames both ways
// however the gateway cuts its records; a refused cookie gives -2. A
// load-balanced gateway is asked in the long form and hands out the
// tunnel's addresses in its answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <sys/time.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "gateway/CKovGateway.h"
#include "tunnel/CKovSslVPN.h"
#include "conversation_test_support.h"
#include "kov_util.h"
#include "log_capture.h"
#include "tls_peer.h"
#include "vpn_test_peer.h"

namespace {

using kovtest::VpnTestPeer;

constexpr char kCookie[] = "c0+o/k=ie";

std::string der_of_pem(const std::string& path) {
    std::string pem = kovtest::read_file(path);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char* der = nullptr;
    const int length = cert ? i2d_X509(cert, &der) : 0;
    std::string out(reinterpret_cast<char*>(der), length > 0 ? static_cast<size_t>(length) : 0);
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

class PortableSslTunnel : public ::testing::Test {
protected:
    void Start(const std::vector<std::pair<std::string, std::string>>& sets, const char* pinned = "valid") {
        const kovtest::TestPki& pki = kovtest::TestPki::http_set();
        VpnTestPeer::Options o;
        o.cert = pki.cert("valid");
        o.key = pki.key("valid");
        o.modules = "gateway,ssltunnel";
        o.sets = sets;
        o.sets.push_back({"ssltunnel.cookie", std::string("alice smith:") + kCookie});
        o.sets.push_back({"ssltunnel.commands", commands_});
        kovtest::write_file(commands_, "");
        peer_ = std::make_unique<VpnTestPeer>(o);
        ASSERT_TRUE(peer_->ok());
        gateway_ = std::make_unique<CKovGateway>(f_.service, "127.0.0.1");
        gateway_->m_nPort = peer_->port();
        gateway_->m_nCertFlags = 0;  // not verified: only the accepted certificate is trusted
        const std::string der = der_of_pem(pki.cert(pinned));
        ASSERT_FALSE(der.empty());
        gateway_->PinAcceptedCertificate(reinterpret_cast<const unsigned char*>(der.data()), der.size());
        vpn_ = std::make_unique<CKovSslVPN>(f_.service);
        vpn_->m_gateway = gateway_.get();
        CClientConfig config(f_.service, nullptr);
        config.m_strSslTunnelUrl = "/ssl-tunnel-connect.sslvpn";
        config.m_port = peer_->port();
        ASSERT_EQ(vpn_->SetConfig_priv(&config), 0);
    }
    int Connect(const char* cookie = kCookie) {
        return vpn_->Connect("127.0.0.1", peer_->port(), nullptr, "alice smith", cookie, 5, 5, 5);
    }
    // The next frame from the gateway (empty when none came in 10 s).
    std::vector<uint8_t> NextFrame() {
        uint8_t buffer[4096];
        for (int i = 0; i < 50; ++i) {
            timeval wait{0, 200000};
            const int n = vpn_->Recv(buffer, sizeof buffer, &wait);
            if (n > 0)
                return std::vector<uint8_t>(buffer, buffer + n);
            if (n < 0)
                break;
        }
        return {};
    }

    kovtest::ConversationFixture f_;
    kovtest::TempDir dir_;
    const std::string commands_ = dir_.file("commands.txt");
    std::unique_ptr<VpnTestPeer> peer_;
    std::unique_ptr<CKovGateway> gateway_;
    std::unique_ptr<CKovSslVPN> vpn_;
};

TEST_F(PortableSslTunnel, OpensTheTunnelAndCarriesFramesWhateverTheRecords) {
    for (const char* chunks : {"whole", "odd"}) {
        SCOPED_TRACE(chunks);
        ASSERT_NO_FATAL_FAILURE(Start({{"ssltunnel.chunks", chunks}}));
        kovtest::LogCapture log(6);
        ASSERT_EQ(Connect(), 0);
        EXPECT_GE(vpn_->m_fd, 0);
        std::vector<kovtest::PeerRequest> requests = peer_->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].request_line,
                  "GET /ssl-tunnel-connect.sslvpn?user=alice%20smith&authcookie=c0%2bo%2fk%3die HTTP/1.1");
        // Keep-alives come back as keep-alive frames, one per request.
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(vpn_->SendKeepAlive(0), 0);
            std::vector<uint8_t> frame = NextFrame();
            ASSERT_EQ(frame.size(), 16u);
            uint8_t* payload = nullptr;
            uint32_t length = 0;
            int keepAlive = 0, code = 0;
            uint16_t ethertype = 0;
            EXPECT_EQ(vpn_->DecapRecvData(frame.data(), 16, &payload, &length, &keepAlive, &ethertype, &code), 0);
            EXPECT_EQ(keepAlive, 1);
        }
        // A frame of an unknown type (dropped, and logged before the next
        // frame is read), then a notice from the gateway, then a keep-alive
        // answer: the stream stays in step.
        kovtest::write_file(commands_, "bad-type\nlifetime\n");
        std::vector<uint8_t> notice = NextFrame();
        ASSERT_EQ(notice.size(), 16u);
        EXPECT_EQ(notice[8], 5);
        ASSERT_EQ(vpn_->SendKeepAlive(0), 0);
        std::vector<uint8_t> answer = NextFrame();
        ASSERT_EQ(answer.size(), 16u);
        EXPECT_EQ(answer[8], 0);
        EXPECT_TRUE(log.contains("unknown type", 2));
        EXPECT_FALSE(log.contains(kCookie));
        vpn_->Disconnect();
        EXPECT_EQ(vpn_->m_fd, -1);
        peer_.reset();
    }
}

TEST_F(PortableSslTunnel, RefusedCookieAndAnotherCertificateOpenNothing) {
    ASSERT_NO_FATAL_FAILURE(Start({{"ssltunnel.refuse", "on"}}));
    EXPECT_EQ(Connect(), -2);
    ASSERT_NO_FATAL_FAILURE(Start({}));
    EXPECT_EQ(Connect("wrong"), -2);
    // Another certificate pinned: no request leaves, nor the cookie.
    ASSERT_NO_FATAL_FAILURE(Start({}, "expired"));
    EXPECT_EQ(Connect(), -1);
    EXPECT_TRUE(peer_->requests().empty());
}

// A load-balanced gateway: the request carries the configuration's
// tunnel-opaque value as its cookie, "install=yes" and the preferred
// addresses, each value encoded once; the answer's addresses become the
// configuration's, the gateway session's and the tunnel's (the IPv6 pair
// only from the 188-byte answer), and frames follow in step. An opaque
// value the gateway does not know, or an answer field that is no address,
// opens nothing and changes nothing.
TEST_F(PortableSslTunnel, LoadBalancedGatewayHandsOutTheTunnelAddresses) {
    constexpr char kOpaque[] = "op aque+/=v";
    constexpr char kEncodedOpaque[] = "op%20aque%2b%2f%3dv";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> sets;
        const char* opaque;  // the configuration's
        int result;
        const char* vip, *innerGateway, *vip6, *innerGateway6;  // afterwards
    };
    const std::vector<std::pair<std::string, std::string>> ipv4 = {{"ssltunnel.vip", "10.99.0.7"},
                                                                   {"ssltunnel.inner-gw-ip", "10.99.0.254"}};
    std::vector<std::pair<std::string, std::string>> ipv6 = ipv4;
    ipv6.push_back({"ssltunnel.vip6", "fd99::7"});
    ipv6.push_back({"ssltunnel.inner-gw-ipv6", "fd99::fe"});
    const Case cases[] = {
        {"IPv4 answer", ipv4, kOpaque, 0, "10.99.0.7", "10.99.0.254", "fd99::2", ""},
        {"IPv6 answer", ipv6, kOpaque, 0, "10.99.0.7", "10.99.0.254", "fd99::7", "fd99::fe"},
        {"unknown opaque value", ipv4, "another", -2, "10.99.0.2", "", "fd99::2", ""},
        {"field that is no address", {{"ssltunnel.vip", "10.99.0.300"}}, kOpaque, -1, "10.99.0.2", "", "fd99::2", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> sets = c.sets;
        sets.push_back({"ssltunnel.opaque", std::string("alice smith:") + kOpaque});
        ASSERT_NO_FATAL_FAILURE(Start(sets));
        gateway_->m_bNlb = 1;
        auto owned = std::make_unique<CClientConfig>(f_.service, nullptr);
        CClientConfig* config = owned.get();
        config->m_gateway = gateway_.get();
        config->m_strTunnelIPv4 = "10.99.0.2";
        config->m_strTunnelIPv6 = "fd99::2";
        config->m_strTunnelOpaque = c.opaque;
        delete f_.manager->ReplaceConfig(owned.release());
        f_.manager->m_preferredIp = "10.99.0.2";
        f_.manager->m_preferredIpv6 = "fd99::2";

        kovtest::LogCapture log(6);
        ASSERT_EQ(Connect(), c.result);
        std::vector<kovtest::PeerRequest> requests = peer_->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].request_line, std::string("GET /ssl-tunnel-connect.sslvpn?user=alice%20smith&authcookie=") +
                                                (c.result == -2 ? "another" : kEncodedOpaque) +
                                                "&install=yes&preferred-ip=10.99.0.2&preferred-ipv6=fd99%3a%3a2 "
                                                "HTTP/1.1");
        EXPECT_STREQ(config->m_strTunnelIPv4.c_str(), c.vip);
        EXPECT_STREQ(gateway_->m_szPrivateIP.c_str(), c.innerGateway);
        EXPECT_STREQ(config->m_strTunnelIPv6.c_str(), c.vip6);
        EXPECT_STREQ(gateway_->m_szPrivateIPv6.c_str(), c.innerGateway6);
        EXPECT_FALSE(log.contains("op aque"));
        EXPECT_FALSE(log.contains(kEncodedOpaque));
        EXPECT_FALSE(log.contains(kCookie));
        // The tunnel starts only with an answer whose addresses were taken.
        EXPECT_EQ(log.contains("NLB start tunnel"), c.result == 0);
        if (c.result == 0) {
            EXPECT_STREQ(f_.manager->m_preferredIp.c_str(), c.vip);
            in_addr vip{};
            ASSERT_EQ(inet_pton(AF_INET, c.vip, &vip), 1);
            EXPECT_EQ(vpn_->m_clientIPv4, vip.s_addr);
            // The stream after the answer is in step: a keep-alive comes back.
            ASSERT_EQ(vpn_->SendKeepAlive(0), 0);
            std::vector<uint8_t> answer = NextFrame();
            ASSERT_EQ(answer.size(), 16u);
            EXPECT_EQ(answer[8], 0);
        } else {
            EXPECT_EQ(vpn_->m_fd, -1);
        }
        vpn_->Disconnect();
        peer_.reset();
    }
}

}  // namespace
