#pragma once
// Reading PKCS#12 files, old ones (RC2, 3DES) included.
#include <openssl/evp.h>
#include <openssl/x509.h>

// Opens the PKCS#12 file with passphrase in a library context of its own
// that has the legacy provider, so the rest of the process never sees legacy
// algorithms. The key, the certificate and the other certificates come back
// as copies in the default context (free them with EVP_PKEY_free, X509_free
// and sk_X509_pop_free). true on success; nothing is returned on failure.
bool kov_pkcs12_read(const char* path, const char* passphrase, EVP_PKEY** key, X509** cert,
                     STACK_OF(X509)** chain);
