#pragma once
// Certificate pinning for CKovSSL::set_md5_verify: the server certificate is
// accepted only when a digest derived from its MD5 fingerprint equals the
// client's expected digest (m_md5, m_md5Len).
#include <cstddef>

#include <openssl/x509.h>

// The certificate-verification routine installed with
// SSL_CTX_set_cert_verify_callback; arg is the CKovSSL. 1 accepts, 0 rejects.
int kov_ssl_md5_verify_callback(X509_STORE_CTX* ctx, void* arg);

// The digest that is compared: byte i of the MD5 fingerprint becomes byte i
// XOR byte (i + 1) modulo the length, in place from the first byte to the
// last (the last one meets the already transformed first byte).
void kov_ssl_md5_pin_transform(unsigned char* digest, size_t length);

// Told about every rejection (text and code); the service records it as its
// last error. Null: nobody is told.
using kov_ssl_verify_failure_reporter = void (*)(const char* text, int code);
void kov_ssl_set_verify_failure_reporter(kov_ssl_verify_failure_reporter reporter);
