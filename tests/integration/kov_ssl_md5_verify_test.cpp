// Certificate pinning by MD5 digest against a real TLS server (openssl
// s_server): the pinned certificate is accepted, another one refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "service/win10/CControlManagerWin10.h"
#include "certs/kov_ssl_md5_verify.h"
#include "service/kov_running_service.h"
#include "log_capture.h"
#include "service_test_support.h"
#include "tls_peer.h"

namespace {

// A self-signed certificate and key in dir; returns the certificate path.
std::string make_certificate(const kovtest::TempDir& dir, const std::string& name) {
    std::string cert = dir.file(name + ".pem");
    kovtest::command_output("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=" + name + " -days 1 -keyout " +
        dir.file(name + ".key") + " -out " + cert + " 2>/dev/null");
    return cert;
}

// The pinned form of a certificate's MD5 digest, from the command line's
// fingerprint.
std::vector<unsigned char> pinned_digest(const std::string& cert) {
    std::string text = kovtest::command_output("openssl x509 -noout -fingerprint -md5 -in " + cert);
    std::vector<unsigned char> digest;
    size_t at = text.find('=');
    for (size_t i = at + 1; i + 1 < text.size() && at != std::string::npos; i += 3)
        digest.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    kov_ssl_md5_pin_transform(digest.data(), static_cast<unsigned>(digest.size()));
    return digest;
}

struct Pin {
    std::vector<unsigned char> digest;
};

int verify(X509_STORE_CTX* context, void* argument) {
    auto* pin = static_cast<Pin*>(argument);
    return kov_ssl_md5_verify_store_ctx(context, pin->digest.data(), static_cast<int>(pin->digest.size()));
}

// true when a TLS handshake with the server succeeds under the pin.
bool handshake(uint16_t port, Pin& pin) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &verify, &pin);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        ok = SSL_connect(ssl) == 1;
        SSL_free(ssl);
    }
    close(fd);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

TEST(Md5Pin, AcceptsThePinnedCertificateOnly) {
    kovtest::ServiceStateDir state;
    auto* manager = new CControlManagerWin10();
    g_controlManager = manager;
    ASSERT_EQ(manager->StartServer(), 0);

    kovtest::TempDir dir;
    std::string served = make_certificate(dir, "served");
    std::string other = make_certificate(dir, "other");
    kovtest::TlsServer server({served, dir.file("served.key"), "", "", {"-www"}, false});
    ASSERT_NE(server.port(), 0);

    Pin right{pinned_digest(served)};
    ASSERT_EQ(right.digest.size(), 16u);
    kovtest::LogCapture log(5);
    EXPECT_TRUE(handshake(server.port(), right));
    EXPECT_TRUE(log.contains("SSL verify succeed\n"));

    Pin wrong{pinned_digest(other)};
    EXPECT_FALSE(handshake(server.port(), wrong));
    EXPECT_TRUE(log.contains("certification verification failed\n", 2));
    EXPECT_STREQ(kov_running_service(manager)->GetLastError().c_str(), "Failed to verify certificate");

    Pin shortPin{std::vector<unsigned char>(right.digest.begin(), right.digest.end() - 1)};
    EXPECT_FALSE(handshake(server.port(), shortPin));
    EXPECT_TRUE(log.contains("certification verification failed, length not matched\n", 2));

    Pin none{};
    EXPECT_FALSE(handshake(server.port(), none));
    EXPECT_TRUE(log.contains("chksum was not set\n", 3));

    manager->StopServer();
    CControlManager::ReleaseInstance();
}

}  // namespace
