#pragma once
// The system's trusted CAs as OpenSSL's default paths name them, for the
// trust stores the layer makes.
#include <openssl/x509_vfy.h>

namespace kovplatform::detail {

// Adds to store what X509_STORE_set_default_paths adds: the certificates
// and CRLs of the system's CA bundle file (SSL_CERT_FILE or the default
// file), and lookups in the system's CA folder (SSL_CERT_DIR or the default
// folder, read by subject when a chain needs it).
//
// The bundle file is read and decoded once and again only when it changes
// (path, inode, size or modification time): decoding some 150 certificates
// costs tens of thousands of allocations, and a trust store is made for
// every TLS connection. A missing or unreadable bundle adds nothing.
void add_system_trust(X509_STORE* store);

}  // namespace kovplatform::detail
