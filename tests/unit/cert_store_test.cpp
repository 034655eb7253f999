/*
 * Exercises the certificate stores on disk with a generated test PKI: importing, finding, listing
 * and removing entries, and checking chains against the root store. Imports write one file per
 * certificate, named by its thumbprint, and lookups, listings and chain checks read those files
 * back. The PKI is shared by the whole suite, while each test gets its own state directory and so
 * starts with empty stores.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "tls_peer.h"
#include "kovplatform/cert_store.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/state_dir.h"
#include "platform_error_code.h"
#include "test_support.h"
#include "scoped_state_dir.h"

using namespace kovplatform;
using kovtest::platform_error_code;

namespace {

class CertStoreTest : public ::testing::Test {
protected:
    // Runs once for the suite; the tests only read from the set, so sharing it does not tie them
    // together.
    static void SetUpTestSuite() { pki_ = &kovtest::TestPki::http_set(); }
    void SetUp() override {
        ASSERT_TRUE(pki_->ok()) << pki_->error();
    }

    static std::string read(const std::string& path) { return kovtest::read_file(path); }
    static Certificate certificate(const std::string& name) {
        return Certificate::from_pem(read(pki_->cert(name)));
    }

    static const kovtest::TestPki* pki_;
    kovtest::ScopedStateDir dir_;
};

const kovtest::TestPki* CertStoreTest::pki_ = nullptr;

mode_t mode_of(const std::string& path) {
    // Zeroed first, so a failed stat yields mode 0 and cannot pass for 0600.
    struct stat info{};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type, so one extra
    // bit of access makes the comparison with 0600 fail.
    return info.st_mode & 07777;
}

TEST_F(CertStoreTest, Pkcs12ImportsKeepKeyAndChainEncipheredUnderThumbprint) {
    for (const char* file : {"client.p12", "client_legacy.p12"}) {
        SCOPED_TRACE(file);
        CertStore my = CertStore::my();
        Certificate added = my.import_pkcs12(read(pki_->file(file)), "p12-pass");
        Certificate expected = certificate("client");
        EXPECT_EQ(added.thumbprint(), expected.thumbprint());

        std::string thumb = expected.thumbprint();
        std::string upper_colons;
        // Takes two hex digits at a time, so "ab12" becomes "AB:12".
        for (size_t i = 0; i < thumb.size(); i += 2)
            upper_colons += (i ? ":" : "") + std::string{char(std::toupper(thumb[i])), char(std::toupper(thumb[i + 1]))};
        // Three spellings of one thumbprint must find the same entry: lower-case hex, upper case
        // with colons, and the raw bytes.
        for (const std::string& key : {thumb, upper_colons, expected.thumbprint_bytes()}) {
            auto found = my.find_by_thumbprint(key);
            ASSERT_TRUE(found.has_value());
            EXPECT_TRUE(found->has_private_key());
            EXPECT_EQ(found->der(), expected.der());
        }
        std::string entry = my.folder() + "/" + thumb + ".pem";
        EXPECT_EQ(mode_of(entry), 0600u);
        EXPECT_EQ(mode_of(state_dir() + "/CertStores/MY.key"), 0600u);
        std::string text = read(entry);
        // The encrypted header must be there and the plain one absent, since finding the first
        // alone would not rule out a second, readable copy of the key.
        EXPECT_NE(text.find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
        EXPECT_EQ(text.find("BEGIN PRIVATE KEY"), std::string::npos);
        // The first removal succeeds and the second reports false instead of failing. It also
        // clears the store, so the second file cannot pass on the entry left by the first.
        EXPECT_TRUE(my.remove(thumb));
        EXPECT_FALSE(my.remove(thumb));
        EXPECT_FALSE(my.find_by_thumbprint(thumb).has_value());
    }
    // The modern file carries the issuing CA as its chain.
    Certificate with_chain = CertStore::my().import_pkcs12(read(pki_->file("client.p12")), "p12-pass");
    ASSERT_EQ(with_chain.chain().size(), 1u);
}

TEST_F(CertStoreTest, MalformedOrWronglyProtectedInputIsRefused) {
    CertStore my = CertStore::my();
    std::string p12 = read(pki_->file("client.p12"));
    EXPECT_EQ(platform_error_code([&] { my.import_pkcs12(p12, "wrong"); }), kErrorInvalidArg);
    // Half of the file with the right password, so it is the damage and not the password that is
    // refused.
    EXPECT_EQ(platform_error_code([&] { my.import_pkcs12(p12.substr(0, p12.size() / 2), "p12-pass"); }), kErrorInvalidArg);
    EXPECT_EQ(platform_error_code([&] { my.import_pkcs12("", "p12-pass"); }), kErrorInvalidArg);
    // A key that belongs to another certificate.
    EXPECT_EQ(platform_error_code([&] { my.import_pem(read(pki_->cert("client")) + read(pki_->key("valid"))); }),
              kErrorInvalidArg);
    EXPECT_EQ(platform_error_code([&] { my.add_encoded_certificate("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"); }),
              kErrorInvalidArg);
    // 0x30 is the DER tag of a sequence, so this input starts like an encoded certificate and has
    // to be refused by parsing it.
    EXPECT_EQ(platform_error_code([&] { my.add_encoded_certificate(std::string(100, '\x30')); }), kErrorInvalidArg);
    // Thumbprints never become paths of their own.
    EXPECT_EQ(platform_error_code([&] { my.find_by_thumbprint("../../../../etc/passwd"); }), kErrorInvalidArg);
    // Valid hex but only four digits, where a full thumbprint has forty.
    EXPECT_EQ(platform_error_code([&] { my.remove("0123"); }), kErrorInvalidArg);
    EXPECT_EQ(platform_error_code([] { CertStore("CA"); }), kErrorInvalidArg);
    // The root store takes no PKCS#12 files and the personal one no CRLs. The input itself is
    // good, so the error is kErrorNotSupported instead of kErrorInvalidArg.
    EXPECT_EQ(platform_error_code([&] { CertStore::root().import_pkcs12(p12, "p12-pass"); }), kErrorNotSupported);
    EXPECT_EQ(platform_error_code([&] { my.add_crl(read(pki_->file("root.crl.pem"))); }), kErrorNotSupported);
    // None of the refused imports above may have left an entry behind, not even the one whose
    // certificate was good but whose key belonged to another.
    EXPECT_TRUE(my.enumerate().empty());
}

TEST_F(CertStoreTest, PemImportFindsTheLeafByItsKey) {
    // Chain first, then the leaf, then the key: the key decides the leaf.
    std::string pem = read(pki_->cert("client_ca")) + read(pki_->cert("client")) + read(pki_->key("client"));
    Certificate added = CertStore::my().import_pem(pem);
    EXPECT_EQ(added.thumbprint(), certificate("client").thumbprint());
    EXPECT_EQ(added.subject(), "Kov Test Client");
    EXPECT_EQ(added.issuer(), "Kov Client CA");
    EXPECT_EQ(added.issuer_name(), "/CN=Kov Client CA");
    // This identifier is the standard one for TLS client authentication.
    EXPECT_EQ(added.enhanced_key_usages(), std::vector<std::string>{"1.3.6.1.5.5.7.3.2"});
    EXPECT_EQ(added.key_usage(), kKeyUsageDigitalSignature | kKeyUsageKeyEncipherment);
    // The length is given because the second byte is zero, and a plain literal would end before
    // it.
    EXPECT_EQ(added.serial_number(), std::string("\x20\x00", 2));  // the client CA's first serial
    // The CA that came first in the text ends up as the chain and not as an entry of its own, so
    // the store below lists one certificate.
    ASSERT_EQ(added.chain().size(), 1u);
    auto listed = CertStore::my().enumerate();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].has_private_key());
}

TEST_F(CertStoreTest, RootStoreKeepsOneCopyAndDrivesChainChecksWithCrls) {
    CertStore root = CertStore::root();
    Certificate ca = certificate("root");
    std::string der = ca.der();
    root.add_encoded_certificate(der);
    // The same certificate as above, now as PEM instead of DER; the thumbprint is the same, so the
    // count stays at one.
    root.add_encoded_certificate(read(pki_->cert("root")));
    ASSERT_EQ(root.enumerate().size(), 1u);
    EXPECT_EQ(mode_of(root.folder() + "/" + ca.thumbprint() + ".pem"), 0600u);

    // Revocation checked without a CRL: unknown status.
    EXPECT_EQ(validate_certificate_chain(certificate("valid"), true),
              CertConditionSet{CertCondition::RevocationFailure});
    // A CRL must come from a CA of the store.
    std::string crl = read(pki_->file("root.crl.pem"));
    EXPECT_EQ(platform_error_code([&] { CertStore::root().add_crl("not a crl"); }), kErrorInvalidArg);
    root.add_crl(crl);

    // The revoked certificate appears twice: with revocation checked it is refused, and without
    // the check it passes, which shows that the CRL is consulted only on request.
    struct Case {
        const char* name;
        bool revocation;
        CertConditionSet expected;
    } cases[] = {
        {"valid", true, {}},
        {"revoked", true, {CertCondition::Revoked}},
        {"revoked", false, {}},
        {"expired", true, {CertCondition::Expired}},
        {"unknown_issuer", false, {CertCondition::Untrusted}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(validate_certificate_chain(certificate(c.name), c.revocation), c.expected)
            << c.name << " " << c.revocation;

    EXPECT_TRUE(root.remove(ca.thumbprint()));
    // Once its root is removed, the certificate that passed before becomes untrusted, so trust
    // comes from the store's present content.
    EXPECT_TRUE(validate_certificate_chain(certificate("valid"), false).contains(CertCondition::Untrusted));
}

TEST_F(CertStoreTest, DamagedEntriesAreLeftOutOfTheList) {
    CertStore root = CertStore::root();
    Certificate ca = root.add_encoded_certificate(read(pki_->cert("root")));
    std::string other = certificate("client_ca").thumbprint();
    // The name is a proper thumbprint but the content cannot be parsed; the next file is the
    // reverse, a good certificate under a name that is not its own.
    kovtest::write_file(root.folder() + "/" + other + ".pem", "garbage");
    // A file whose content is another certificate than its name says.
    kovtest::write_file(root.folder() + "/" + std::string(40, 'a') + ".pem", read(pki_->cert("client_ca")));
    auto listed = root.enumerate();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].thumbprint(), ca.thumbprint());
    // Asking for the damaged entry by name raises an error, whereas an entry that does not exist
    // gives an empty result.
    EXPECT_NE(platform_error_code([&] { root.find_by_thumbprint(other); }), 0u);
}

}  // namespace
