#pragma once
// OpenSSL providers beyond the default one.

// Loads the legacy provider (RC2, 3DES and the like, for old PKCS#12 files)
// next to the default one, once per process. true when both are available.
bool kov_ssl_load_legacy_provider();
