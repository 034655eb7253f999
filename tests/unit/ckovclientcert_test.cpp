// Client certificate, root CA and secret-text helpers, checked with the
// openssl command.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "CKovClientCert.h"
#include "CKovRegKey.h"
#include "CKovRootCA.h"
#include "kov_password.h"
#include "kov_util.h"
#include "kov_wipe_free.h"
#include "tls_peer.h"

using kovtest::TestPki;

namespace {

// Checks the certificate classes by letting the openssl command make their input and judge their
// output. client_pem_text builds one text that SetPem takes in, SerializePem writes it to a file,
// and SerializePkcs12 makes the export with a passphrase the object holds in enciphered form. The
// tests keep that order, with the passphrase set before the export. The others cover a passphrase
// read from the settings, the root certificate and the wiping of a secret string.
const char* kPassphrase = "client-cert-secret";

// Certificate, its issuer and the key enciphered under kPassphrase.
std::string client_pem_text(const TestPki& pki) {
    // The passphrase stands unquoted in the command, so it must hold no blank or shell character.
    std::string key = kovtest::command_output("openssl pkey -in '" + pki.client_key +
                                              "' -aes256 -passout pass:" + kPassphrase);
    // The client certificate comes first: the thumbprint must be of this one and not of the issuer
    // behind it.
    return kovtest::read_file(pki.client) + kovtest::read_file(pki.intermediate) + key;
}

void set_passphrase(CKovClientCert& cert, const char* text) {
    // The length goes in as the size of the buffer and comes back as the enciphered length, so it
    // must be set before each call.
    cert.m_passphraseLen = sizeof cert.m_passphrase;
    // ASSERT_EQ leaves this helper alone, which must therefore return void; the calling test goes
    // on after a failure. Success is 1 here, not 0 as in the class methods.
    ASSERT_EQ(kov_set_password(text, cert.m_passphrase, &cert.m_passphraseLen), 1);
}

TEST(CKovClientCert, ThumbprintMatchesTheOpensslFingerprint) {
    const TestPki& pki = TestPki::get();
    CKovClientCert cert;
    ASSERT_EQ(cert.SetPem(client_pem_text(pki).c_str()), 0);
    // A SHA-1 digest has 20 bytes.
    ASSERT_EQ(cert.m_thumbprintLen, 20u);
    std::string expected = kovtest::command_output("openssl x509 -noout -fingerprint -sha1 -in '" + pki.client + "'");
    std::string hex;
    for (unsigned i = 0; i < 20; ++i) {
        char byte[4];
        // Builds the form openssl prints, capital hex pairs joined by colons: the bytes 10 and 255
        // give "0A:FF". The last pair takes no colon.
        snprintf(byte, sizeof byte, i < 19 ? "%02X:" : "%02X", cert.m_thumbprint[i]);
        hex += byte;
    }
    // The command prints a label before the digits, so the hex text is searched for, not compared
    // whole.
    EXPECT_NE(expected.find(hex), std::string::npos) << expected;
    EXPECT_EQ(cert.SetPem("no certificate here"), -1);
}

TEST(CKovClientCert, PemFileIsTrimmed) {
    const TestPki& pki = TestPki::get();
    kovtest::TempDir dir;
    const std::string pem = kovtest::read_file(pki.client);
    CKovClientCert cert;
    // The line ends in front and the blank and tab behind must go, while the PEM itself comes back
    // byte for byte.
    ASSERT_EQ(cert.SetPem(("\r\n\n" + pem + " \t").c_str()), 0);
    ASSERT_EQ(cert.SerializePem(dir.file("cc.cer").c_str()), 0);
    EXPECT_EQ(kovtest::read_file(dir.file("cc.cer")), pem);
    EXPECT_STREQ(cert.m_pemPath, dir.file("cc.cer").c_str());
}

TEST(CKovClientCert, Pkcs12ExportReadsBack) {
    const TestPki& pki = TestPki::get();
    kovtest::TempDir dir;
    CKovClientCert cert;
    ASSERT_EQ(cert.SetPem(client_pem_text(pki).c_str()), 0);
    ASSERT_EQ(cert.SerializePem(dir.file("cc.cer").c_str()), 0);
    set_passphrase(cert, kPassphrase);
    ASSERT_EQ(cert.SerializePkcs12(dir.file("cc.pfx").c_str()), 0);
    ASSERT_NE(cert.m_issuerCN, nullptr);
    EXPECT_STREQ(cert.m_issuerCN, "intermediate");
    // openssl writes the -info details to standard error; without 2>&1 the iteration count would
    // not reach the string.
    std::string info = kovtest::command_output("openssl pkcs12 -info -nokeys -in '" + dir.file("cc.pfx") +
                                               "' -passin pass:" + kPassphrase + " 2>&1");
    EXPECT_NE(info.find("Iteration 2048"), std::string::npos) << info;
    EXPECT_NE(info.find("subject=CN = client"), std::string::npos) << info;
    EXPECT_NE(info.find("subject=CN = intermediate"), std::string::npos) << info;
}

TEST(CKovClientCert, Pkcs12ExportFailures) {
    const TestPki& pki = TestPki::get();
    kovtest::TempDir dir;
    {
        CKovClientCert cert;  // wrong passphrase: the key cannot be read
        ASSERT_EQ(cert.SetPem(client_pem_text(pki).c_str()), 0);
        ASSERT_EQ(cert.SerializePem(dir.file("a.cer").c_str()), 0);
        set_passphrase(cert, "not the passphrase");
        EXPECT_EQ(cert.SerializePkcs12(dir.file("a.pfx").c_str()), -1);
        // A failed export must leave no file behind.
        EXPECT_FALSE(kovtest::file_exists(dir.file("a.pfx")));
    }
    {
        CKovClientCert cert;  // the key matches none of the certificates
        // The foreign key is enciphered under the right passphrase, so it can be opened and the
        // failure comes from the mismatch.
        std::string key = kovtest::command_output("openssl pkey -in '" + pki.leaf_key + "' -aes256 -passout pass:" +
                                                  kPassphrase);
        ASSERT_EQ(cert.SetPem((kovtest::read_file(pki.client) + key).c_str()), 0);
        ASSERT_EQ(cert.SerializePem(dir.file("b.cer").c_str()), 0);
        set_passphrase(cert, kPassphrase);
        EXPECT_EQ(cert.SerializePkcs12(dir.file("b.pfx").c_str()), -1);
    }
    {
        CKovClientCert cert;  // nothing written yet
        EXPECT_EQ(cert.SerializePkcs12(dir.file("c.pfx").c_str()), -1);
    }
}

TEST(CKovClientCert, PassphraseFromTheSettings) {
    const TestPki& pki = TestPki::get();
    kovtest::TempDir dir;
    unsigned char cipher[256];
    uint32_t length = sizeof cipher;
    ASSERT_EQ(kov_set_password(kPassphrase, cipher, &length), 1);
    // Stores just the enciphered bytes, not the whole buffer; the length read back below must
    // equal this one.
    CKovRegKey("KovQvS", 0).SetRegBinary("KovSCEP_pass_test", cipher, length);

    CKovClientCert cert;
    EXPECT_EQ(cert.GetEncryptedPassphraseFromRegistry(nullptr), -1);
    EXPECT_EQ(cert.GetEncryptedPassphraseFromRegistry("KovSCEP_pass_absent"), -1);
    // Neither failed read may leave a length behind, or the object would seem to hold a
    // passphrase.
    EXPECT_EQ(cert.m_passphraseLen, 0u);
    ASSERT_EQ(cert.GetEncryptedPassphraseFromRegistry("KovSCEP_pass_test"), 0);
    EXPECT_EQ(cert.m_passphraseLen, length);
    // The passphrase read back opens the key.
    ASSERT_EQ(cert.SetPem(client_pem_text(pki).c_str()), 0);
    ASSERT_EQ(cert.SerializePem(dir.file("cc.cer").c_str()), 0);
    EXPECT_EQ(cert.SerializePkcs12(dir.file("cc.pfx").c_str()), 0);
}

TEST(CKovRootCA, TrimmedPemIsWritten) {
    const TestPki& pki = TestPki::get();
    kovtest::TempDir dir;
    const std::string pem = kovtest::read_file(pki.root);
    CKovRootCA ca;
    ca.SetName("Test Root");
    ASSERT_EQ(ca.SetPem(("  \r\n" + pem + "\t \t").c_str()), 0);
    EXPECT_STREQ(ca.m_name, "Test Root");
    EXPECT_EQ(std::string(ca.m_trimmed), pem);
    ASSERT_EQ(ca.SerializeTrimPem(dir.file("tca.cer").c_str(), "w"), 0);
    EXPECT_EQ(kovtest::read_file(dir.file("tca.cer")), pem);
    EXPECT_EQ(kovtest::run_command("openssl x509 -noout -in '" + dir.file("tca.cer") + "'"), 0);
    CKovRootCA empty;
    // No PEM was set, so there is nothing to write and the call fails.
    EXPECT_EQ(empty.SerializeTrimPem(dir.file("none.cer").c_str(), "w"), -1);
}

TEST(WipeAndFreeString, WipesFreesAndEmptiesTheHolder) {
    char* secret = kov_strdup("hunter2");
    WipeAndFreeString(&secret);
    // The emptied pointer is what lets the second call find nothing to free.
    EXPECT_EQ(secret, nullptr);
    WipeAndFreeString(&secret);  // a second call does nothing
    WipeAndFreeString(nullptr);
}

}  // namespace
