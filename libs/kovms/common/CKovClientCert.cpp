/*
 * Keeps a client certificate as PEM text, writes it to a file and converts that file to PKCS#12.
 * The order matters: SetPem supplies the text, SerializePem writes it and records the path, and
 * LoadKeyFile and LoadCertFile read from that path. SerializePkcs12 uses both loaders and also
 * needs the enciphered passphrase, which GetEncryptedPassphraseFromRegistry can supply. The object
 * holds the passphrase only in enciphered form; plain text exists just inside a short-lived
 * PlainPassphrase.
 */
#include "CKovClientCert.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>

#include "kov_bio_ptr.h"
#include "CKovRegKey.h"
#include "CKovSSL.h"
#include "kov_log.h"
#include "kov_password.h"
#include "kov_pem_text.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"

namespace {

constexpr size_t kPassphraseSize = 256;

// Takes the pointer by reference so that it can be nulled; a second call then deletes null, which
// does nothing.
void delete_text(char*& text) {
    delete[] text;
    text = nullptr;
}

// The deciphered passphrase, wiped when it goes out of scope.
struct PlainPassphrase {
    char text[kPassphraseSize] = {};
    uint32_t length = 0;
    // Being a destructor, this also runs on the early returns and breaks of the callers.
    ~PlainPassphrase() { kov_clean_password(text, sizeof text); }
    bool decipher(const unsigned char* cipher, uint32_t cipher_length) {
        // Passes the buffer's capacity in, so it has to be set anew before each call.
        length = sizeof text;
        return kov_get_password(cipher, cipher_length, text, &length) == 1;
    }
};

// The setting "fips-cc-mode-enabled" of "Settings" begins with "yes".
bool fips_cc_setting_enabled() {
    char value[64] = {};
    // A failed read and a thrown PlatformError both end with an empty value, which counts as not
    // enabled.
    try {
        CKovRegKey key("Settings", 0);
        if (key.GetRegValue("fips-cc-mode-enabled", value, sizeof value) != 0)
            value[0] = '\0';
    } catch (const kovplatform::PlatformError& e) {
        KOV_ERROR("Failed to read fips-cc-mode-enabled: error 0x%X %s\n", static_cast<unsigned>(e.code()), e.what());
        value[0] = '\0';
    }
    // Only the first three characters count and case matters: "yes" and "yes1" enable the mode,
    // "Yes" does not.
    return strncmp(value, "yes", 3) == 0;
}

// Switches the library's FIPS property off for its lifetime and restores
// the earlier state afterwards.
class FipsOffScope {
public:
    explicit FipsOffScope(bool active) : active_(active) {
        if (active_) {
            // The state has to be read before it is cleared, or the destructor could not tell
            // whether to restore it. The null argument selects OpenSSL's default library context,
            // not one private to this object.
            was_on_ = EVP_default_properties_is_fips_enabled(nullptr) == 1;
            EVP_default_properties_enable_fips(nullptr, 0);
        }
    }
    ~FipsOffScope() {
        if (active_ && was_on_)
            EVP_default_properties_enable_fips(nullptr, 1);
    }
    FipsOffScope(const FipsOffScope&) = delete;
    FipsOffScope& operator=(const FipsOffScope&) = delete;

private:
    bool active_;
    bool was_on_ = false;
};

// The PEM file at path, open for reading; null (logged) when there is no
// path or the file cannot be opened. what names the file in the log.
BioPtr open_pem_file(const char* path, const char* what) {
    if (!path) {
        KOV_ERROR("Failed to create bio for %s file\n", what);
        return nullptr;
    }
    // On failure the OpenSSL error queue is emptied, so that a later reader of the queue does not
    // report this error as its own.
    BioPtr bio(BIO_new_file(path, "r"));
    if (!bio) {
        KOV_ERROR("Error opening %s\n", path);
        ERR_clear_error();
    }
    return bio;
}

}  // namespace

CKovClientCert::~CKovClientCert() {
    delete_text(m_pem);
    delete_text(m_pemPath);
    delete_text(m_issuerCN);
    kov_clean_password(m_passphrase, sizeof m_passphrase);
    m_passphraseLen = 0;
    memset(m_thumbprint, 0, sizeof m_thumbprint);
    m_thumbprintLen = 0;
}

int CKovClientCert::SetPem(const char* pem) {
    // The old text is freed before the copy is made, so pem must not point into m_pem.
    delete_text(m_pem);
    m_pem = kov_strdup(pem);
    if (!m_pem) {
        KOV_ERROR("Failed to dup PEM buffer\n");
        return -1;
    }
    // The result is that of the thumbprint: text without a readable certificate gives -1, yet it
    // stays stored in m_pem.
    return RetrieveThumbprint(m_pem);
}

int CKovClientCert::SerializePem(const char* path) {
    if (!m_pem || !path)
        return -1;
    size_t length = 0;
    char* trimmed = kov_pem_trim(m_pem, &length);
    // As in SetPem, the old string goes first, so path must not be m_pemPath itself. The new path
    // is kept even when the write below fails.
    delete_text(m_pemPath);
    m_pemPath = kov_strdup(path);
    if (!m_pemPath) {
        KOV_ERROR("Failed to dup PEM path\n");
        return -1;
    }
    return kov_util_buf_to_file(path, trimmed, static_cast<uint32_t>(length), "w");
}

EVP_PKEY* CKovClientCert::LoadKeyFile() {
    BioPtr bio = open_pem_file(m_pemPath, "key");
    if (!bio)
        return nullptr;
    PlainPassphrase passphrase;
    if (!passphrase.decipher(m_passphrase, m_passphraseLen)) {
        KOV_ERROR("failed to retrieve certificate passphrase.\n");
        return nullptr;
    }
    // With a null callback OpenSSL takes the last argument as the null-terminated passphrase, so
    // it does not prompt for one.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, passphrase.text);
    if (!key) {
        KOV_ERROR("Failed to read bio private key\n");
        ERR_clear_error();
    }
    return key;
}

STACK_OF(X509)* CKovClientCert::LoadCertFile() {
    BioPtr bio = open_pem_file(m_pemPath, "cert");
    if (!bio)
        return nullptr;
    STACK_OF(X509)* certs = sk_X509_new_null();
    if (!certs) {
        KOV_ERROR("Failed to create output stack for cert file\n");
        return nullptr;
    }
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
    for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        // Nulling the field hands ownership to the stack; otherwise the pop_free below would free
        // a certificate that the caller still uses. If the push fails, the certificate stays with
        // info and is freed there.
        if (info->x509 && sk_X509_push(certs, info->x509) > 0)
            info->x509 = nullptr;  // moved into the stack
    }
    // Accepts null, so a failed read needs no case of its own: the caller then gets an empty
    // stack, not null.
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    ERR_clear_error();
    return certs;
}

int CKovClientCert::SerializePkcs12(const char* path) {
    if (!path)
        return -1;
    // Declared first and therefore destroyed last, so the FIPS property stays off for the whole
    // export. OpenSSL's FIPS provider does not offer the PKCS#12 key derivation.
    FipsOffScope fips_off(fips_cc_setting_enabled());
    int result = -1;
    EVP_PKEY* key = nullptr;
    STACK_OF(X509)* certs = nullptr;
    X509* cert = nullptr;
    PKCS12* p12 = nullptr;
    PlainPassphrase passphrase;
    // Built in memory, then written as a 0600 file that replaces the old one.
    BioPtr out(BIO_new(BIO_s_mem()));
    // Runs once; each break jumps to the shared cleanup below with result still -1.
    do {
        if (!out) {
            KOV_ERROR("Error opening output file %s\n", path);
            break;
        }
        key = LoadKeyFile();
        if (!key) {
            KOV_ERROR("Failed to load private key file\n");
            break;
        }
        certs = LoadCertFile();
        if (!certs) {
            KOV_ERROR("Failed to load certificate file\n");
            break;
        }
        // The certificate is found by its key, not by its position. With a CA at index 0 and the
        // matching certificate at index 1, cert becomes the second and certs keeps only the CA.
        for (int i = 0; i < sk_X509_num(certs); ++i) {
            X509* candidate = sk_X509_value(certs, i);
            if (X509_check_private_key(candidate, key) == 1) {
                cert = candidate;
                // Removal makes cert the sole owner. Left in the stack, it would be freed twice in
                // the cleanup and also be exported as part of the chain.
                sk_X509_delete(certs, i);  // the rest is the CA chain
                break;
            }
        }
        // Each candidate that did not match may have left an error in the queue, although the
        // search itself succeeded.
        ERR_clear_error();
        if (!cert) {
            KOV_ERROR("No certificate matches private key\n");
            break;
        }
        // Null removes any key id and alias stored with the certificate, so neither is carried
        // into the export.
        X509_keyid_set1(cert, nullptr, 0);
        X509_alias_set1(cert, nullptr, 0);
        char issuer[1024];
        X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
        KOV_DEBUG("Client cert issuer is %s\n", issuer);
        // Takes the text from the first "/CN=" to the next slash: "/C=US/CN=Test CA/OU=X" gives
        // "Test CA". Without a common name, m_issuerCN keeps its earlier value.
        if (const char* cn = strstr(issuer, "/CN=")) {
            cn += 4;
            const char* end = strchr(cn, '/');
            std::string name(cn, end ? static_cast<size_t>(end - cn) : strlen(cn));
            delete_text(m_issuerCN);
            m_issuerCN = kov_strdup(name.c_str());
            KOV_DUMP("Client cert is issued by %s\n", name.c_str());
        }
        // The passphrase that opened the PEM key also protects the export.
        if (!passphrase.decipher(m_passphrase, m_passphraseLen)) {
            KOV_ERROR("failed to retrieve certificate passphrase.\n");
            break;
        }
        // The zeros select the library's default ciphers and key iteration count; only the MAC
        // count is set explicitly.
        p12 = PKCS12_create(passphrase.text, nullptr, key, cert, certs, 0, 0, 0, KOV_PKCS12_MAC_ITERATIONS, 0);
        if (!p12 || i2d_PKCS12_bio(out.get(), p12) != 1) {
            KOV_ERROR("Failed to create pkcs12 file: %s\n", path);
            ERR_clear_error();
            break;
        }
        char* bytes = nullptr;
        // bytes points into the memory of out, so out must not be released before the file is
        // written.
        long length = BIO_get_mem_data(out.get(), &bytes);
        if (length <= 0 || kov_util_buf_to_file(path, bytes, static_cast<uint32_t>(length), "wb") != 0) {
            KOV_ERROR("Failed to create pkcs12 file: %s\n", path);
            break;
        }
        result = 0;
    } while (false);
    // These functions accept null, so the cleanup works from whichever step broke off.
    PKCS12_free(p12);
    X509_free(cert);
    sk_X509_pop_free(certs, X509_free);
    EVP_PKEY_free(key);
    out.reset();
    return result;
}

int CKovClientCert::RetrieveThumbprint(const char* pem) {
    if (!pem)
        return -1;
    // A length of -1 makes OpenSSL measure the string itself, so pem has to be null-terminated.
    // Only the first certificate is read.
    BioPtr bio(BIO_new_mem_buf(pem, -1));
    X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!cert) {
        unsigned long code;
        // Logs and removes the queued errors one by one until the queue is empty.
        while ((code = ERR_get_error()) != 0)
            KOV_DEBUG("peminfo: %s\n", kov_ssl_error_text(code).c_str());
        return -1;
    }
    unsigned int length = 0;
    int ok = X509_digest(cert, EVP_sha1(), m_thumbprint, &length);
    X509_free(cert);
    if (ok != 1 || length != 20) {
        ERR_clear_error();
        m_thumbprintLen = 0;
        return -1;
    }
    m_thumbprintLen = 20;
    if (kov_log_enabled(KOV_LEVEL_DUMP)) {
        // Needs 60 bytes: 19 groups such as "ab:" make 57, the last pair has no colon and adds 2,
        // and the terminator adds 1.
        char text[20 * 3 + 1];
        for (unsigned i = 0; i < 20; ++i)
            snprintf(text + 3 * i, sizeof text - 3 * i, i < 19 ? "%02x:" : "%02x", m_thumbprint[i]);
        KOV_DUMP("Fingerprint: %s\n", text);
    }
    return 0;
}

int CKovClientCert::GetEncryptedPassphraseFromRegistry(const char* value_name) {
    if (!value_name) {
        KOV_ERROR("Incorrect parameter for GetEncryptedPassphraseFromRegistry\n");
        return -1;
    }
    KOV_DEBUG("Scep Certificate passphrase registry %s\n", value_name);
    // Wiped before the read, so that a failure leaves no passphrase instead of the previous one.
    kov_clean_password(m_passphrase, sizeof m_passphrase);
    memset(m_passphrase, 0, sizeof m_passphrase);
    m_passphraseLen = 0;
    std::string value;
    int ret;
    try {
        CKovRegKey key("KovQvS", 0);
        ret = key.GetRegBinary(value_name, value);
    } catch (const kovplatform::PlatformError& e) {
        KOV_ERROR("Failed to read %s: error 0x%X %s\n", value_name, static_cast<unsigned>(e.code()), e.what());
        ret = -1;
    }
    if (ret != 0)
        return -1;
    size_t length = value.size() < sizeof m_passphrase ? value.size() : sizeof m_passphrase;
    memcpy(m_passphrase, value.data(), length);
    m_passphraseLen = static_cast<uint32_t>(length);
    // std::string does not clear its memory when it is destroyed, so the temporary copy is wiped
    // by hand.
    kov_clean_password(value.data(), value.size());
    return 0;
}
