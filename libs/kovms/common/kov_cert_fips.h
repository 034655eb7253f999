#pragma once
// FIPS-CC compliance checks of server and CA certificates and chains.
#include <cstdint>

#include <openssl/x509.h>

// Result flags, OR-ed; 0 means compliant.
enum : uint32_t {
    KOV_FIPS_ERR_DIGEST = 0xefef0001u,        // signature digest not allowed or not found
    KOV_FIPS_ERR_RSA_KEY = 0xefef0002u,       // RSA size or exponent
    KOV_FIPS_ERR_EC_KEY = 0xefef0004u,        // curve not allowed, or explicit parameters
    KOV_FIPS_ERR_KEY_TYPE = 0xefef0008u,      // neither RSA nor EC
    KOV_FIPS_ERR_CA = 0xefef0020u,            // CA certificate not a valid CA
    KOV_FIPS_ERR_NO_EKU = 0xefef0040u,        // extensions, but no Extended Key Usage
    KOV_FIPS_ERR_EKU_NO_SERVER = 0xefef0080u, // Extended Key Usage without TLS server authentication
    KOV_FIPS_ERR_NO_EXTENSIONS = 0xefef00c0u, // no extension at all
};

enum : int {
    KOV_FIPS_CERT_SERVER = 1,
    KOV_FIPS_CERT_CA = 3,
};

// The OR of the flags for certificate; kind 1 also checks the extensions,
// kind 3 the CA status. A null certificate gives 0.
uint32_t CheckCertFipsCompliant(X509* certificate, int kind);

// 4 when every certificate passes (the first as kind 1, the others as kind
// 3; all are checked), else 0. A null or empty chain gives 4.
int kov_check_chain_fips_compliant(STACK_OF(X509)* chain);

// 0 or one of KOV_FIPS_ERR_NO_EKU, KOV_FIPS_ERR_EKU_NO_SERVER,
// KOV_FIPS_ERR_NO_EXTENSIONS.
uint32_t CheckCertExtensions(X509* certificate);

// The digest table's name ("sha1", "sha256", "sha384", "sha512", "md5")
// found in the signature algorithm's name, or null.
const char* kov_cert_match_signature_digest(X509* certificate);

// 6 (RSA), 408 (EC) or -1.
int kov_cert_get_pub_key_type(X509* certificate);

// The RSA modulus size in bits; -1 for a key that is not RSA or whose
// exponent is even or below 2^16 + 1. exponent_bits receives the exponent's
// bit count (may be null).
int kov_x509_rsa_get_modulus_and_exp_sb_bits(X509* certificate, int* exponent_bits);

// The NID of an EC key's named curve, or -1.
int kov_x509_fips_validated_ecdsa_nid_type(X509* certificate);
