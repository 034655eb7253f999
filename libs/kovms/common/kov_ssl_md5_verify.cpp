/*
 * Decides on a server certificate by its MD5 digest alone, in place of OpenSSL's own chain check.
 * The callback digests the certificate, transforms the result and compares it with the digest held
 * by the CKovSSL. Failures with a context go through reject, which sets the store error and tells
 * the reporter.
 */
#include "kov_ssl_md5_verify.h"

#include <atomic>
#include <cstring>

#include <openssl/evp.h>

#include "CKovSSL.h"
#include "kov_log.h"

namespace {

std::atomic<kov_ssl_verify_failure_reporter> g_reporter{nullptr};

int reject(X509_STORE_CTX* ctx) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
    // Loaded once, so the null test and the call use the same pointer even if the reporter is
    // replaced meanwhile.
    if (kov_ssl_verify_failure_reporter reporter = g_reporter.load())
        reporter("Failed to verify certificate", 1);
    return 0;
}

}  // namespace

void kov_ssl_set_verify_failure_reporter(kov_ssl_verify_failure_reporter reporter) { g_reporter.store(reporter); }

void kov_ssl_md5_pin_transform(unsigned char* digest, size_t length) {
    // Bytes 01 02 04 become 03 06 07: the last is 04 XOR the new first byte 03.
    for (size_t i = 0; i < length; ++i)
        digest[i] = static_cast<unsigned char>(digest[i] ^ digest[(i + 1) % length]);
}

int kov_ssl_md5_verify_callback(X509_STORE_CTX* ctx, void* arg) {
    auto* ssl = static_cast<CKovSSL*>(arg);
    X509* cert = ctx ? X509_STORE_CTX_get0_cert(ctx) : nullptr;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ssl || !cert || X509_digest(cert, EVP_md5(), digest, &length) != 1) {
        KOV_ERROR("X509_digest() failed\n");
        return ctx ? reject(ctx) : 0;
    }
    if (ssl->m_md5Len == 0 || !ssl->m_md5) {
        KOV_WARN("chksum was not set\n");
        return reject(ctx);
    }
    // The comparison below reads length bytes from both digests, so the lengths must agree first.
    if (ssl->m_md5Len != length) {
        KOV_ERROR("certification verification failed, length not matched\n");
        return reject(ctx);
    }
    kov_ssl_md5_pin_transform(digest, length);
    if (CRYPTO_memcmp(digest, ssl->m_md5, length) == 0) {
        KOV_DEBUG("SSL verify succeed\n");
        return 1;
    }
    KOV_ERROR("certification verification failed\n");
    return reject(ctx);
}
