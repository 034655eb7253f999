#pragma once
// The certificate-verification routine that pins a CKovSSL connection's
// server certificate (CKovSSL::set_md5_verify): it runs the pin check of
// kov_ssl_md5_verify.h with the client's expected digest.
#include <openssl/x509.h>

// Installed with SSL_CTX_set_cert_verify_callback; arg is the CKovSSL.
// 1 accepts the certificate, 0 rejects it (the store context then carries
// X509_V_ERR_CERT_REJECTED, so the connect reports -1).
int kov_ssl_md5_verify_callback(X509_STORE_CTX* ctx, void* arg);
