#pragma once
// The client's private certificate stores, in the state directory; nothing
// is ever written to the system's trust store.
//
//   "CertStores/MY/<thumbprint>.pem"    a client certificate: the certificate,
//                                       the chain certificates that came with
//                                       it, and its private key as enciphered
//                                       PKCS#8 (AES-256)
//   "CertStores/MY.key"                 the random passphrase of those keys,
//                                       made on first use
//   "CertStores/ROOT/<thumbprint>.pem"  a trusted CA certificate
//   "CertStores/ROOT/crl-<issuer hash>.pem"  the CRL of an issuer (the newest
//                                       one added replaces the older)
// The file names are the thumbprint index (SHA-1 of the DER bytes, 40
// lowercase hex digits). Files have mode 0600, folders 0700; every path is
// built from a validated thumbprint or digest, so none leaves the store.
// All operations are safe from several threads and throw PlatformError:
// kErrorInvalidArg for input that is not what it should be, kErrorNotSupported
// for an operation the store does not hold (a key in "ROOT", a CRL in "MY").
#include "kovplatform/cert_conditions.h"
#include "kovplatform/certificate.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovplatform {

class CertStore {
public:
    // "MY" or "ROOT" (any case).
    explicit CertStore(std::string_view name);
    static CertStore my() { return CertStore("MY"); }
    static CertStore root() { return CertStore("ROOT"); }

    const std::string& name() const { return name_; }
    std::string folder() const;

    // Adds one certificate given as DER or PEM. A certificate already in the
    // store is kept as it is (with its key in "MY"); the stored one is
    // returned.
    Certificate add_encoded_certificate(std::string_view encoded);

    // "MY": a PKCS#12 file (old RC2/3DES-protected files included) with its
    // certificate, key and chain; the passphrase may be empty.
    Certificate import_pkcs12(std::string_view pkcs12, std::string_view passphrase);
    // "MY": PEM text with the certificate, its private key (plain or
    // enciphered with the passphrase) and optional chain certificates.
    Certificate import_pem(std::string_view pem, std::string_view passphrase = {});

    // "ROOT": a CRL given as DER or PEM; its signature is checked against its
    // issuer in this store.
    void add_crl(std::string_view encoded);

    std::optional<Certificate> find_by_thumbprint(std::string_view thumbprint) const;
    // Every certificate of the store (with keys in "MY"), ordered by
    // thumbprint. Entries that cannot be read are skipped.
    std::vector<Certificate> enumerate() const;
    // False when the store has no such certificate.
    bool remove(std::string_view thumbprint);

    // "ROOT": adds the certificates and CRLs to an OpenSSL trust store.
    void add_to_trust(X509_STORE* store) const;

private:
    bool is_my() const { return name_ == "MY"; }
    std::string entry_path(const std::string& thumbprint) const;
    Certificate store_entry(const Certificate& certificate);
    std::optional<Certificate> load_entry(const std::string& thumbprint) const;

    std::string name_;
};

// Checks the certificate's chain against the system trust store plus the
// "ROOT" store; with check_revocation, its revocation too (the CRLs of
// "ROOT", those at its distribution points, its OCSP responder; no answer
// is a revocation failure). Empty when the chain is good.
CertConditionSet validate_certificate_chain(const Certificate& certificate, bool check_revocation);

}  // namespace kovplatform
