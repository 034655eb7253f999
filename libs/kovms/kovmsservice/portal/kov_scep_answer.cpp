#include "portal/kov_scep_answer.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "CObjDB.h"
#include "kov_log.h"
#include "kov_log_text.h"
#include "portal/kov_portal_forms.h"
#include "kov_util.h"
#include "kov_secret_mask.h"
#include "kovplatform/printable_text.h"
#include "kovplatform/secret_text.h"

namespace {

// Wipes a text the reader copied out of the answer.

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The password callback: the passphrase, or nothing for a plain key.
int give_passphrase(char* buffer, int size, int /*rwflag*/, void* user) {
    const std::string* passphrase = static_cast<const std::string*>(user);
    if (!passphrase || passphrase->size() >= static_cast<size_t>(size))
        return -1;
    passphrase->copy(buffer, passphrase->size());
    return static_cast<int>(passphrase->size());
}

}  // namespace

bool kov_scep_parse_answer(std::string_view text, KovScepAnswer& out) {
    if (!kov_starts_as_xml_document(text)) {
        // The answer may carry the key: it is logged with its secrets masked.
        KOV_DEBUG("Get SCEP cert gets invalid response: %s\n",
                  kovplatform::printable_text(kov_mask_secrets_for_log(text)).c_str());
        return false;
    }
    // The document needs its NUL; the copy holds the key and is wiped. A
    // text with "</html>" is refused by the document, which says so.
    std::string copy(text);
    CObjDB document(nullptr);
    bool parsed = copy.find('\0') == std::string::npos && document.SetDoc(copy.c_str());
    kov_wipe_text(copy);
    if (!parsed) {
        // The answer, its passphrase and key masked (the reader logged
        // what it found wrong).
        KOV_ERROR("Failed to SetDoc for SCEP response: %s\n", kov_log_text(text).c_str());
        return false;
    }
    const char* status = document.GetString("status");
    if (!status) {
        KOV_ERROR("SCEP response status is missing.\n");
        return false;
    }
    out.status = status;
    KOV_DEBUG("SCEP response status is %s\n", out.status.c_str());
    if (const char* msg = document.GetString("msg"); msg && *msg) {
        out.msg = msg;
        KOV_DEBUG("SCEP response msg is: %s\n", out.msg.c_str());
    }
    if (const char* passphrase = document.GetString("passphrase"); passphrase && *passphrase) {
        KOV_DEBUG("SCEP passphrase retrieved\n");
        out.passphrase = passphrase;
        out.hasPassphrase = true;
    }
    if (const char* pem = document.GetString("pem"); pem && *pem) {
        KOV_DEBUG("SCEP pem certificate retrieved\n");
        out.pem = pem;
    }
    // The document's texts are wiped when it is freed; wiping them here
    // would hide their sizes from that free, and a text above the arena's
    // block size would then never go back to the heap.
    return true;
}

bool kov_scep_pem_is_usable(const std::string& pem, const std::string& passphrase) {
    std::unique_ptr<BIO, BioFree> certBio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    std::unique_ptr<X509, X509Free> cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)
                                                 : nullptr);
    std::unique_ptr<BIO, BioFree> keyBio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, give_passphrase, const_cast<std::string*>(&passphrase))
               : nullptr);
    ERR_clear_error();
    if (!cert) {
        KOV_ERROR("The SCEP certificate cannot be read\n");
        return false;
    }
    if (!key) {
        KOV_ERROR("The SCEP private key cannot be read with the passphrase of the answer\n");
        return false;
    }
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        KOV_ERROR("The SCEP private key does not belong to its certificate\n");
        return false;
    }
    return true;
}
