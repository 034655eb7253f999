#pragma once
// The check behind the TLS client's certificate pinning: the server
// certificate's MD5 digest, transformed in place (byte i becomes byte i XOR
// byte i + 1, the last one combined with the already transformed first),
// must equal the pinned digest.
#include <openssl/x509.h>

// 1 when the certificate matches the pinned digest of pinnedLength bytes,
// else 0 (logged, and the service's last error becomes "Failed to verify
// certificate").
int kov_ssl_md5_verify_cert(X509* cert, const unsigned char* pinned, int pinnedLength);

// The same for the certificate a store context is verifying; the TLS
// client's verification callback calls this with its pinned digest.
int kov_ssl_md5_verify_store_ctx(X509_STORE_CTX* context, const unsigned char* pinned,
                                 int pinnedLength);

// The transform applied to a computed digest before the comparison.
void kov_ssl_md5_pin_transform(unsigned char* digest, unsigned length);
