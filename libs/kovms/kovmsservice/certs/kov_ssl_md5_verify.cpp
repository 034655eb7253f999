/*
 * Accepts a server certificate only when its transformed MD5 digest equals the pinned one. The
 * store-context entry point takes the certificate out and passes it to kov_ssl_md5_verify_cert,
 * which computes, transforms and compares. Every refusal goes through verification_failed, which
 * reports it to the certificate host, if there is one, and returns 0.
 */
#include "certs/kov_ssl_md5_verify.h"

#include <cstring>
#include <openssl/evp.h>

#include "certs/kov_certificate_host.h"
#include "tunnel/CControlManager.h"
#include "kov_log.h"

namespace {

int verification_failed() {
    if (IKovCertificateHost* host = kov_certificate_host(g_controlManager))
        host->ReportCertificateVerifyFailed();
    return 0;
}

}  // namespace

// The order matters, because the last byte uses the new first byte: 01 02 03 becomes 03 01 00,
// where the final 00 is 03 XOR the new 03.
void kov_ssl_md5_pin_transform(unsigned char* digest, unsigned length) {
    for (unsigned i = 0; i < length; ++i)
        digest[i] ^= digest[(i + 1) % length];
}

int kov_ssl_md5_verify_cert(X509* cert, const unsigned char* pinned, int pinnedLength) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!cert || X509_digest(cert, EVP_md5(), digest, &length) != 1) {
        KOV_ERROR("X509_digest() failed\n");
        return verification_failed();
    }
    // A missing pin rejects the certificate; it does not switch the check off.
    if (!pinned || pinnedLength <= 0) {
        KOV_WARN("chksum was not set\n");
        return verification_failed();
    }
    // The lengths must agree before the comparison, or memcmp could read past the end of a shorter
    // pin.
    if (static_cast<unsigned>(pinnedLength) != length) {
        KOV_ERROR("certification verification failed, length not matched\n");
        return verification_failed();
    }
    kov_ssl_md5_pin_transform(digest, length);
    if (std::memcmp(digest, pinned, length) == 0) {
        KOV_DEBUG("SSL verify succeed\n");
        return 1;
    }
    KOV_ERROR("certification verification failed\n");
    return verification_failed();
}

int kov_ssl_md5_verify_store_ctx(X509_STORE_CTX* context, const unsigned char* pinned,
                                 int pinnedLength) {
    // A null context is passed on as a null certificate, so it is refused and reported like any
    // other failure.
    return kov_ssl_md5_verify_cert(context ? X509_STORE_CTX_get0_cert(context) : nullptr, pinned,
                                   pinnedLength);
}
