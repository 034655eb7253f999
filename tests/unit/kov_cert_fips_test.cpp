// FIPS-CC flags of certificates made by the openssl command.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "kov_cert_fips.h"
#include "tls_peer.h"

using kovtest::TestPki;

namespace {

// Lets a unique_ptr release the certificate, so tests that stop at a failed assertion do not leak
// it.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Returns null when the file cannot be opened or holds no readable PEM certificate, so callers
// assert the result before use. The file is closed in either outcome of the read.
X509Ptr load(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return nullptr;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return X509Ptr(x);
}

const std::string kServerExt =
    "basicConstraints = CA:false\nkeyUsage = digitalSignature,keyEncipherment\nextendedKeyUsage = serverAuth\n"
    "subjectAltName = DNS:localhost\n";
// Lacks serverAuth, so a certificate with these extensions raises KOV_FIPS_ERR_EKU_NO_SERVER when
// it is checked as kind 1.
const std::string kClientExt =
    "basicConstraints = CA:false\nkeyUsage = digitalSignature\nextendedKeyUsage = clientAuth\n";
const std::string kCaExt = "basicConstraints = critical,CA:true\nkeyUsage = critical,keyCertSign,cRLSign\n";

// One row of the flag table. The fields from name to extra go to TestPki::issue to make the
// certificate; kind goes to the check, and expected is the complete set of flags it must return.
struct FipsCase {
    const char* name;
    const char* key;
    const char* issuer;
    std::string extensions;
    const char* extra;
    int kind;
    uint32_t expected;
};

TEST(CertFips, FlagTable) {
    const TestPki& pki = TestPki::get();
    // Flags are combined with OR, so a 1024-bit RSA key with client usage reports both faults. The
    // kind decides which rules apply: a certificate without extensions raises NO_EXTENSIONS as
    // kind 1, while as kind 2 only its weak key is reported. An RSA key with exponent 3 is refused
    // even at 2048 bits.
    const FipsCase cases[] = {
        {"rsa2048_server", "rsa:2048", "int", kServerExt, "", 1, 0},
        {"rsa1024_server", "rsa:1024", "int", kServerExt, "", 1, KOV_FIPS_ERR_RSA_KEY},
        {"rsa_exp3_server", "rsa:2048:3", "int", kServerExt, "", 1, KOV_FIPS_ERR_RSA_KEY},
        {"p256_server", "ec:P-256", "int", kServerExt, "", 1, 0},
        {"p224_server", "ec:P-224", "int", kServerExt, "", 1, KOV_FIPS_ERR_EC_KEY},
        {"p256_client_usage", "ec:P-256", "int", kClientExt, "", 1, KOV_FIPS_ERR_EKU_NO_SERVER},
        {"p256_no_eku", "ec:P-256", "int", "basicConstraints = CA:false\n", "", 1, KOV_FIPS_ERR_NO_EKU},
        {"p256_no_extensions", "ec:P-256", "int", "", "", 1, KOV_FIPS_ERR_NO_EXTENSIONS},
        {"rsa1024_client_usage", "rsa:1024", "int", kClientExt, "", 1,
         KOV_FIPS_ERR_RSA_KEY | KOV_FIPS_ERR_EKU_NO_SERVER},
        {"md5_signed", "rsa:1024", "self", kClientExt, "-md5", 1,
         KOV_FIPS_ERR_DIGEST | KOV_FIPS_ERR_RSA_KEY | KOV_FIPS_ERR_EKU_NO_SERVER},
        {"pss_signed", "rsa:2048", "self", kServerExt, "-sigopt rsa_padding_mode:pss", 1, KOV_FIPS_ERR_DIGEST},
        {"p256_ca", "ec:P-256", "root", kCaExt, "", 3, 0},
        {"rsa2048_ca", "rsa:2048", "root", kCaExt, "", 3, 0},
        {"p224_ca", "ec:P-224", "root", kCaExt, "", 3, KOV_FIPS_ERR_EC_KEY},
        {"ca_without_basic_constraints", "ec:P-256", "root", "keyUsage = critical,keyCertSign\n", "", 3,
         KOV_FIPS_ERR_CA},
        {"leaf_as_ca", "ec:P-256", "int", kServerExt, "", 3, KOV_FIPS_ERR_CA},
        {"leaf_as_other_kind", "rsa:1024", "int", "", "", 2, KOV_FIPS_ERR_RSA_KEY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        X509Ptr cert = load(pki.issue(c.name, c.key, c.issuer, c.extensions, c.extra));
        ASSERT_TRUE(cert);
        // Compares the whole value, so an unexpected extra flag fails the case just as a missing
        // one does.
        EXPECT_EQ(CheckCertFipsCompliant(cert.get(), c.kind), c.expected);
    }
}

TEST(CertFips, KeyAndDigestHelpers) {
    const TestPki& pki = TestPki::get();
    X509Ptr rsa = load(pki.rsa_leaf);
    X509Ptr ec = load(pki.leaf);
    ASSERT_TRUE(rsa && ec);
    EXPECT_EQ(kov_cert_get_pub_key_type(rsa.get()), 6);
    EXPECT_EQ(kov_cert_get_pub_key_type(ec.get()), 408);
    int exponent_bits = 0;
    EXPECT_EQ(kov_x509_rsa_get_modulus_and_exp_sb_bits(rsa.get(), &exponent_bits), 2048);
    // The exponent is measured in bits: the usual 65537 is 2^16 + 1 and takes 17.
    EXPECT_EQ(exponent_bits, 17);
    // An EC key has no modulus to measure, which is reported as -1; the ECDSA curve query answers
    // an RSA key in the same way.
    EXPECT_EQ(kov_x509_rsa_get_modulus_and_exp_sb_bits(ec.get(), &exponent_bits), -1);
    EXPECT_EQ(kov_x509_fips_validated_ecdsa_nid_type(ec.get()), NID_X9_62_prime256v1);
    EXPECT_EQ(kov_x509_fips_validated_ecdsa_nid_type(rsa.get()), -1);
    EXPECT_STREQ(kov_cert_match_signature_digest(ec.get()), "sha256");
    // A null certificate returns 0, the same value as a compliant one.
    EXPECT_EQ(CheckCertFipsCompliant(nullptr, 1), 0u);
}

TEST(CertFips, Chains) {
    const TestPki& pki = TestPki::get();
    X509Ptr leaf = load(pki.leaf);
    X509Ptr intermediate = load(pki.intermediate);
    X509Ptr weak = load(pki.issue("weak_server", "rsa:1024", "int", kServerExt));
    ASSERT_TRUE(leaf && intermediate && weak);
    // Builds a stack in the given order, leaf first. sk_X509_push stores the bare pointer without
    // taking a reference, so the unique_ptrs must outlive the stack, and freeing it with
    // sk_X509_pop_free would release the certificates twice.
    auto chain_of = [](std::initializer_list<X509*> certs) {
        STACK_OF(X509)* stack = sk_X509_new_null();
        for (X509* cert : certs)
            sk_X509_push(stack, cert);
        return stack;
    };
    STACK_OF(X509)* good = chain_of({leaf.get(), intermediate.get()});
    // Only the 1024-bit leaf differs from the good chain, so the 0 comes from the leaf's key.
    STACK_OF(X509)* bad = chain_of({weak.get(), intermediate.get()});
    STACK_OF(X509)* reversed = chain_of({intermediate.get(), leaf.get()});  // a CA checked as a server
    STACK_OF(X509)* empty = chain_of({});
    EXPECT_EQ(kov_check_chain_fips_compliant(good), 4);
    EXPECT_EQ(kov_check_chain_fips_compliant(bad), 0);
    EXPECT_EQ(kov_check_chain_fips_compliant(reversed), 0);
    // An empty chain and a null one both give 4, the result of a compliant chain.
    EXPECT_EQ(kov_check_chain_fips_compliant(empty), 4);
    EXPECT_EQ(kov_check_chain_fips_compliant(nullptr), 4);
    for (auto* stack : {good, bad, reversed, empty})
        sk_X509_free(stack);  // the certificates belong to the pointers above
}

}  // namespace
