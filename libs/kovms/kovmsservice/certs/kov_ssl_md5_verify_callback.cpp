/*
 * Adapts the pin check to OpenSSL's verification callback; a null arg supplies no pin, so the
 * certificate is rejected.
 */
#include "certs/kov_ssl_md5_verify_callback.h"

#include "CKovSSL.h"
#include "certs/kov_ssl_md5_verify.h"

int kov_ssl_md5_verify_callback(X509_STORE_CTX* ctx, void* arg) {
    const auto* ssl = static_cast<const CKovSSL*>(arg);
    int ok = kov_ssl_md5_verify_store_ctx(ctx, ssl ? ssl->m_md5 : nullptr,
                                          ssl ? static_cast<int>(ssl->m_md5Len) : 0);
    if (!ok && ctx)
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
    return ok;
}
