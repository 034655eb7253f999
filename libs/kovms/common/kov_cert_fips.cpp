/*
 * Judges X509 certificates against a fixed set of signature digests, RSA key sizes and EC curves,
 * and reports failures as OR-ed flags. The chain check hands each certificate, with its role, to
 * CheckCertFipsCompliant, which asks the smaller helpers for digest, key type and key strength and
 * then, by role, looks at the extensions or the CA status. The helpers borrow the certificate, and
 * the key and algorithm pointers they take from it must not be freed. The key helpers return -1 on
 * failure, which equals no accepted value, so a failed lookup ends as a flag.
 */
#include "kov_cert_fips.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "kov_bio_ptr.h"
#include "kov_log.h"
#include "kov_util.h"

namespace {

struct DigestEntry {
    const char* name;
    bool allowed;
};
// Searched in order for the first name contained in the algorithm's text. The md5 entry is there
// to be recognised and then refused by name; an algorithm that names none of these, such as
// rsassaPss, yields no digest at all.
constexpr DigestEntry kDigests[] = {
    {"sha1", true}, {"sha256", true}, {"sha384", true}, {"sha512", true}, {"md5", false},
};

// Reads up to max bytes of what was printed into the memory BIO.
std::string bio_text(BIO* bio, size_t max) {
    std::string text(max, '\0');
    // BIO_read gives zero or a negative number when nothing was printed, which becomes an empty
    // string. Text beyond max is left behind, so a search sees only the first max bytes.
    int n = BIO_read(bio, text.data(), static_cast<int>(max));
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

// The certificate's public key (not a new reference), logging as the key
// routines do when there is none.
EVP_PKEY* certificate_key(X509* certificate) {
    if (!certificate) {
        KOV_ERROR("NULL input certificate\n");
        return nullptr;
    }
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (!key) {
        KOV_ERROR("Unable to load Public Key\n");
        ERR_clear_error();
    }
    return key;
}

bool ec_key_has_explicit_parameters(EVP_PKEY* key) {
    char encoding[32] = {};
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, encoding, sizeof encoding, nullptr) != 1) {
        ERR_clear_error();
        return true;  // no named-curve encoding can be confirmed
    }
    // Anything but the named-curve encoding counts as explicit, even when the parameters describe
    // an allowed curve.
    return strcmp(encoding, OSSL_PKEY_EC_ENCODING_GROUP) != 0;
}

}  // namespace

const char* kov_cert_match_signature_digest(X509* certificate) {
    if (!certificate)
        return nullptr;
    const X509_ALGOR* algorithm = nullptr;
    X509_get0_signature(nullptr, &algorithm, certificate);
    const ASN1_OBJECT* object = nullptr;
    if (algorithm)
        X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!object || !bio || i2a_ASN1_OBJECT(bio.get(), object) <= 0)
        return nullptr;
    // For a known algorithm the text is its OpenSSL name, so sha256WithRSAEncryption finds sha256.
    // The returned name is a literal of the table and outlives the certificate.
    std::string text = bio_text(bio.get(), 128);
    for (const auto& entry : kDigests) {
        if (kov_util_stristr(text.c_str(), entry.name))
            return entry.name;
    }
    return nullptr;
}

int kov_cert_get_pub_key_type(X509* certificate) {
    if (!certificate)
        return -1;
    ASN1_OBJECT* object = nullptr;
    X509_PUBKEY* pubkey = X509_get_X509_PUBKEY(certificate);
    char text[256] = {};
    // With 0 as its last argument OBJ_obj2txt writes the algorithm's name if OpenSSL knows one and
    // dotted numbers otherwise, so the searches below can test for names.
    if (!pubkey || X509_PUBKEY_get0_param(&object, nullptr, nullptr, nullptr, pubkey) != 1 || !object ||
        OBJ_obj2txt(text, sizeof text, object, 0) <= 0)
        return -1;
    if (strstr(text, "id-ecPublicKey"))
        return EVP_PKEY_EC;
    if (strstr(text, "rsaEncryption"))
        return EVP_PKEY_RSA;
    KOV_INFO("unsupported public key type:%s in FIPS-CC mode.\n", text);
    return -1;
}

int kov_x509_rsa_get_modulus_and_exp_sb_bits(X509* certificate, int* exponent_bits) {
    EVP_PKEY* key = certificate_key(certificate);
    if (!key)
        return -1;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        KOV_ERROR("Unsupported key type\n");
        return -1;
    }
    // Both must start as null: OpenSSL then allocates the numbers and this function owns them.
    // BN_free accepts null, so a failed read needs no path of its own.
    BIGNUM* e = nullptr;
    BIGNUM* n = nullptr;
    int result = -1;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1 &&
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1) {
        int e_bits = BN_num_bits(e);
        if (exponent_bits)
            *exponent_bits = e_bits;
        // An odd number of at least 17 bits is at least 65537, so this one test covers the lower
        // limit: 65537 passes, while 65535 with 16 bits and 3 with 2 bits give -1. The bit count
        // is already stored by then, so the caller can still log it.
        if (BN_is_odd(e) && e_bits > 16)
            result = BN_num_bits(n);
        else
            KOV_ERROR("RSA exponent must be odd or greater than ((2^16)+1)\n");
    }
    ERR_clear_error();
    BN_free(e);
    BN_free(n);
    return result;
}

int kov_x509_fips_validated_ecdsa_nid_type(X509* certificate) {
    EVP_PKEY* key = certificate_key(certificate);
    if (!key)
        return -1;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
        KOV_ERROR("Unsupported key type\n");
        return -1;
    }
    char group[80] = {};
    if (EVP_PKEY_get_group_name(key, group, sizeof group, nullptr) != 1) {
        ERR_clear_error();
        return -1;
    }
    int nid = OBJ_sn2nid(group);
    if (nid == NID_undef)
        nid = OBJ_txt2nid(group);
    return nid == NID_undef ? -1 : nid;
}

uint32_t CheckCertExtensions(X509* certificate) {
    int count = certificate ? X509_get_ext_count(certificate) : 0;
    if (count <= 0) {
        KOV_ERROR("Failed validation of the X.509v3 certificate. Missing Extended Key Usage field.\n");
        return KOV_FIPS_ERR_NO_EXTENSIONS;
    }
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION* extension = X509_get_ext(certificate, i);
        int nid = OBJ_obj2nid(X509_EXTENSION_get_object(extension));
        const char* long_name = nid != NID_undef ? OBJ_nid2ln(nid) : nullptr;
        // The first Extended Key Usage extension decides: the loop returns on it either way, and
        // other extensions are skipped.
        if (!long_name || strcmp(long_name, "X509v3 Extended Key Usage") != 0)
            continue;
        BioPtr bio(BIO_new(BIO_s_mem()));
        std::string text;
        if (bio && X509V3_EXT_print(bio.get(), extension, 0, 0) == 1)
            text = bio_text(bio.get(), 255);
        ERR_clear_error();
        if (text.find("TLS Web Server Authentication") != std::string::npos) {
            KOV_DUMP("FIPS-CC cert check: Extensions checked okay..\n");
            return 0;
        }
        KOV_ERROR("Failed validation of the X.509v3 certificate. Missing Server Authentication purpose in the "
                  "ExtendedKeyUsage field.\n");
        return KOV_FIPS_ERR_EKU_NO_SERVER;
    }
    KOV_ERROR("Failed validation of the X.509v3 certificate. Missing Extended Key Usage field.\n");
    return KOV_FIPS_ERR_NO_EKU;
}

// Collects failures instead of stopping at the first, except that an unrecognised digest returns
// at once. Each flag carries 0xefef in its upper half, so an AND with one flag is non-zero for any
// failure; tell them apart by the low bits. A bad RSA key in an invalid CA certificate gives
// 0xefef0022.
uint32_t CheckCertFipsCompliant(X509* certificate, int kind) {
    KOV_DEBUG("CheckCertFipsCompliant cert.. cert 0x%x type %d\n",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(certificate)), kind);
    if (!certificate)
        return 0;
    uint32_t flags = 0;
    const char* digest = kov_cert_match_signature_digest(certificate);
    if (!digest) {
        KOV_ERROR("FIPS-CC error: Unable to find the certificate signature algorithm\n");
        return KOV_FIPS_ERR_DIGEST;
    }
    bool allowed = false;
    for (const auto& entry : kDigests)
        if (strcmp(entry.name, digest) == 0)
            allowed = entry.allowed;
    if (!allowed) {
        KOV_ERROR("FIPS-CC error: Non compliant FIPS-CC digest algorithm %s.\n", digest);
        flags |= KOV_FIPS_ERR_DIGEST;
    } else {
        KOV_DUMP("FIPS-CC cert check: digest algo verified okay..\n");
    }

    int type = kov_cert_get_pub_key_type(certificate);
    if (type == EVP_PKEY_RSA) {
        int exponent_bits = 0;
        int bits = kov_x509_rsa_get_modulus_and_exp_sb_bits(certificate, &exponent_bits);
        // A failed key read gives -1 bits and lands in the else branch, as does a modulus of 2047
        // bits. exponent_bits starts at 0 because the helper leaves it untouched when it finds no
        // RSA key.
        if ((bits == 2048 || bits == 3072 || bits == 4096) && exponent_bits > 16) {
            KOV_DUMP("FIPS-CC cert check: bit strengths and exponents checked okay..\n");
        } else {
            KOV_ERROR("FIPS-CC error: Non compliant FIPS-CC mode certificate. Found %d bit(%d:exp-sb) for RSA key.\n",
                      bits, exponent_bits);
            flags |= KOV_FIPS_ERR_RSA_KEY;
        }
    } else if (type == EVP_PKEY_EC) {
        int nid = kov_x509_fips_validated_ecdsa_nid_type(certificate);
        if (nid == NID_X9_62_prime256v1 || nid == NID_secp384r1 || nid == NID_secp521r1) {
            KOV_DEBUG("FIPS-CC cert check: EC curve type checked okay..\n");
        } else {
            KOV_ERROR("FIPS-CC error: Non compliant FIPS/CC mode certificate. Found %d ECDSA type.\n", nid);
            flags |= KOV_FIPS_ERR_EC_KEY;
        }
        // The check above looks only at the curve's identity, so the way the key spells its
        // parameters is tested apart. Both failures set the same flag.
        EVP_PKEY* key = X509_get0_pubkey(certificate);
        if (!key || ec_key_has_explicit_parameters(key)) {
            KOV_ERROR("FIPS-CC error: Non compliant FIPS-CC mode certificate. ECDSA cert with Explicit EC parameters.\n");
            flags |= KOV_FIPS_ERR_EC_KEY;
        }
    } else {
        KOV_ERROR("FIPS-CC error: Non compliant FIPS-CC mode certificate. Invalid public key type.\n");
        flags |= KOV_FIPS_ERR_KEY_TYPE;
    }

    if (kind == KOV_FIPS_CERT_SERVER) {
        KOV_INFO("FIPS-CC cert check: server cert..\n");
        uint32_t extensions = CheckCertExtensions(certificate);
        if (extensions) {
            KOV_ERROR("Failed validation of the X.509v3 certificate. Server certificate CheckCertExtensions error. "
                      "ret = %d\n",
                      static_cast<int>(extensions));
            flags |= extensions;
        }
    } else if (kind == KOV_FIPS_CERT_CA) {
        KOV_INFO("FIPS-CC cert check: CA cert..\n");
        int ca = X509_check_ca(certificate);
        // X509_check_ca has several non-zero answers, such as 3 for a self-signed version 1
        // certificate, so a plain non-zero test would accept more than the one value wanted here.
        if (ca != 1) {
            flags |= KOV_FIPS_ERR_CA;
            if (ca == 4)
                KOV_ERROR("Failed validation of the X.509v3 certificate. CA certificate basicConstraints flag not "
                          "found or invalid. ret = %d\n",
                          ca);
            else if (ca == 0)
                KOV_ERROR("Failed validation of the X.509v3 certificate. CA certificate 'CA Signing' is absent but "
                          "basicConstraints may or may not be valid. ret = %d\n",
                          ca);
            else
                KOV_ERROR("Failed validation of the X.509v3 certificate. Invalid CA Certificate. ret = %d\n", ca);
        }
    }
    KOV_INFO("FIPS-CC cert check: CheckCertFipsCompliant returning with result = %d\n", static_cast<int>(flags));
    return flags;
}

int kov_check_chain_fips_compliant(STACK_OF(X509)* chain) {
    bool compliant = true;
    int count = chain ? sk_X509_num(chain) : 0;
    for (int i = 0; i < count; ++i) {
        // Relies on the server certificate being at index 0. The loop goes on after a failure so
        // that the log covers the whole chain.
        if (CheckCertFipsCompliant(sk_X509_value(chain, i), i == 0 ? KOV_FIPS_CERT_SERVER : KOV_FIPS_CERT_CA) != 0)
            compliant = false;
    }
    // Non-zero means success here, the opposite of CheckCertFipsCompliant.
    return compliant ? 4 : 0;
}
