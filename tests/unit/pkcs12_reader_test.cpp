/*
 * Opens client certificate files through Pkcs12Reader and checks the status, key, certificate and
 * chain that each one yields. A table pairs files and passphrases with the expected outcome; rows
 * that open go on to an OpenSSL context and a move, the others must leave the reader with nothing
 * to hand out.
 */
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "tls_peer.h"
#include "kovplatform/pkcs12_reader.h"
#include "test_support.h"

using namespace kovplatform;

namespace {

TEST(Pkcs12Reader, OpensNewAndOldFilesIntoTheDefaultContext) {
    const kovtest::TestPki& pki = kovtest::TestPki::http_set();
    ASSERT_TRUE(pki.ok()) << pki.error();
    struct Case {
        const char* file;
        const char* passphrase;
        Pkcs12Status status;
        int chain;  // certificates besides the client's
    };
    const Case cases[] = {
        {"client.p12", "p12-pass", Pkcs12Status::Opened, 1},
        {"client_legacy.p12", "p12-pass", Pkcs12Status::Opened, 0},
        {"client.p12", "wrong", Pkcs12Status::CannotOpen, 0},
        {"client_legacy.p12", "", Pkcs12Status::CannotOpen, 0},
        {"client.pem", "p12-pass", Pkcs12Status::NotPkcs12, 0},
        {"missing.p12", "p12-pass", Pkcs12Status::NotPkcs12, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " / " + c.passphrase);
        Pkcs12Reader reader = Pkcs12Reader::from_file(pki.file(c.file), c.passphrase);
        // The checks below depend on the status, so a mismatch ends the whole test here, later
        // rows included.
        ASSERT_EQ(reader.status(), c.status);
        // Recognising the format needs no passphrase: client.p12 with "wrong" is still PKCS#12,
        // while client.pem is not.
        EXPECT_EQ(is_pkcs12(kovtest::read_file(pki.file(c.file))), c.status != Pkcs12Status::NotPkcs12);
        if (c.status != Pkcs12Status::Opened) {
            EXPECT_EQ(reader.key(), nullptr);
            EXPECT_EQ(reader.certificate(), nullptr);
            EXPECT_EQ(reader.chain(), nullptr);
            continue;
        }
        ASSERT_NE(reader.key(), nullptr);
        ASSERT_NE(reader.certificate(), nullptr);
        // An opened file without extra certificates gives an empty stack, not null:
        // client_legacy.p12 expects a count of 0, and sk_X509_num would return -1 for null.
        ASSERT_NE(reader.chain(), nullptr);
        EXPECT_EQ(sk_X509_num(reader.chain()), c.chain);
        EXPECT_EQ(X509_check_private_key(reader.certificate(), reader.key()), 1);
        // Usable where only the default context's algorithms exist.
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        EXPECT_EQ(SSL_CTX_use_certificate(context.get(), reader.certificate()), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey(context.get(), reader.key()), 1);
        // Moving hands the objects over whole.
        X509* certificate = reader.certificate();
        Pkcs12Reader moved = std::move(reader);
        // The same address shows that the certificate was handed over, not duplicated.
        EXPECT_EQ(moved.certificate(), certificate);
    }
}

}  // namespace
