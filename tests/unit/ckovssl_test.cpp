// CKovSSL without a peer: set-up checks, calls made before any handshake,
// and handshakes over transports that fail or never answer.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "CKovSSL.h"

namespace {

TEST(CKovSSLSetup, Md5PinText) {
    CKovSSL ssl(5, 5, 0);
    ASSERT_NE(ssl.m_ctx, nullptr);
    EXPECT_EQ(ssl.set_md5_verify("0123456789abcdef0123456789abcdef", nullptr, nullptr), 0);
    EXPECT_EQ(ssl.m_md5Len, 16u);
    EXPECT_EQ(ssl.m_md5[0], 0x01);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ssl.m_ctx), SSL_VERIFY_PEER);
    // Replacing with an odd digit count fails and keeps no digest.
    EXPECT_EQ(ssl.set_md5_verify("abc", nullptr, nullptr), -1);
    EXPECT_EQ(ssl.m_md5, nullptr);
    EXPECT_EQ(ssl.m_md5Len, 0u);
    // An empty text only installs the client-certificate callback.
    CKovSSL plain(5, 5, 0);
    auto no_certificate = [](SSL*, X509**, EVP_PKEY**) { return 0; };
    EXPECT_EQ(plain.set_md5_verify("", nullptr, no_certificate), 0);
    EXPECT_EQ(plain.m_md5, nullptr);
    EXPECT_EQ(SSL_CTX_get_client_cert_cb(plain.m_ctx), +no_certificate);
    EXPECT_EQ(SSL_CTX_get_verify_mode(plain.m_ctx), SSL_VERIFY_NONE);
}

TEST(CKovSSLSetup, TrustFile) {
    CKovSSL ssl(5, 5, 0);
    EXPECT_EQ(ssl.set_trusted_ca(std::string(300, 'a').c_str()), 0);  // longer than the field
    EXPECT_EQ(ssl.m_trustedCaFile[0], '\0');
    EXPECT_EQ(ssl.set_trusted_ca("/nonexistent/ca.pem"), 0);
    EXPECT_EQ(ERR_peek_error(), 0u);  // the error queue was emptied
    // Verification without a usable trust file fails.
    EXPECT_EQ(ssl.verify_cert(nullptr), 0);
}

TEST(CKovSSLSetup, CallsBeforeAnyConnection) {
    CKovSSL ssl(5, 5, 0);
    char buffer[512] = {};
    char out[512];
    EXPECT_EQ(ssl.do_ssl_send("x", 1), -1);
    EXPECT_EQ(ssl.do_ssl_recv(buffer), -1);
    EXPECT_EQ(ssl.do_ssl_encrypt("x", 1, out, sizeof out), -1);
    EXPECT_EQ(ssl.do_ssl_decrypt(buffer, 10, out, sizeof out), -1);
    EXPECT_EQ(ssl.do_ssl_decrypt_first(buffer, 10, out, sizeof out), -1);
    EXPECT_EQ(ssl.do_ssl_decrypt_next(out, sizeof out), -1);
    EXPECT_EQ(ssl.do_ssl_read_pending(), -1);
    EXPECT_EQ(ssl.do_send("x", 1), -1);
    timeval wait{0, 0};
    EXPECT_EQ(ssl.do_recv(buffer, sizeof buffer, &wait), -1);
    int result = 0;
    EXPECT_EQ(ssl.do_connect(-1, nullptr, 1, nullptr), -1);  // no result pointer
    EXPECT_EQ(ssl.do_ssl_connect(nullptr, &result), -1);
    ssl.do_disconnect();  // harmless when nothing is open
    EXPECT_EQ(ssl.m_socket, -1);
}

// Accepts every write and never has anything to read.
class SilentTransport : public IBasicIO {
public:
    int Read(void*, int) override { return 0; }
    int Write(const void*, int length) override {
        written += length;
        return length;
    }
    int written = 0;
};

class BrokenTransport : public IBasicIO {
public:
    int Read(void*, int) override { return -1; }
    int Write(const void*, int length) override { return length; }
};

TEST(CKovSSLTransport, HandshakeEndsWhenThePeerStaysSilent) {
    CKovSSL ssl(1, 1, 0);
    SilentTransport transport;
    int result = 99;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ssl.do_ssl_connect(&transport, &result), -1);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GT(transport.written, 0);  // the ClientHello went out
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(30));  // a safety net: without the time-out it never ends
    EXPECT_EQ(ssl.m_ssl, nullptr);
    EXPECT_EQ(ssl.m_basicIO, nullptr);
    EXPECT_NE(result, 0);
    EXPECT_NE(result, 1);
}

TEST(CKovSSLTransport, HandshakeEndsOnATransportFailure) {
    CKovSSL ssl(60, 60, 0);
    BrokenTransport transport;
    int result = 99;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ssl.do_ssl_connect(&transport, &result), -1);
    // Well before the 60 s time-out: the failure itself ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(ssl.m_ssl, nullptr);
}

TEST(CKovSSLLog, ErrorQueueIsEmptied) {
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    ASSERT_NE(ERR_peek_error(), 0u);
    EXPECT_EQ(kov_log_ssl(), 0);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(CKovSSLLog, ErrorTextsComeFromQueuedCodesOfTheCallingThread) {
    ASSERT_EQ(OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr), 1);  // the texts the test compares with
    ERR_clear_error();
    EXPECT_EQ(kov_ssl_error_text(), "no error queued");
    // Each thread reads the text of its own error, at the same time as the others.
    const int reasons[] = {SSL_R_BAD_LENGTH, SSL_R_UNEXPECTED_EOF_WHILE_READING, SSL_R_WRONG_VERSION_NUMBER,
                           SSL_R_NO_PROTOCOLS_AVAILABLE};
    std::vector<std::string> seen[4];
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                ERR_raise(ERR_LIB_SSL, reasons[t]);
                std::string text = kov_ssl_error_text();
                if (ERR_GET_REASON(ERR_peek_error()) != reasons[t])
                    text = "the error left the queue";
                ERR_clear_error();
                if (i == 0 || text != seen[t].back())
                    seen[t].push_back(text);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t) {
        ASSERT_EQ(seen[t].size(), 1u) << seen[t].back();
        const char* reason = ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, reasons[t]));
        ASSERT_NE(reason, nullptr);
        EXPECT_NE(seen[t][0].find(reason), std::string::npos)
            << seen[t][0];
        EXPECT_EQ(seen[t][0].find("lib(0)"), std::string::npos) << "not a packed code: " << seen[t][0];
    }
}

}  // namespace
