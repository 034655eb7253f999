// The portable SSL tunnel against the test gateway's SSL tunnel end on
// loopback: it trusts only the certificate the user accepted, sends the
// request with user and cookie encoded, and carries frames both ways
// however the gateway cuts its records; a refused cookie gives -2.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <sys/time.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CClientConfig.h"
#include "CKovGateway.h"
#include "CKovSslVPN.h"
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

}  // namespace
