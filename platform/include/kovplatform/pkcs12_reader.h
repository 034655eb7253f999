#pragma once
// The one reader of PKCS#12 files. Old files (RC2, 3DES) are opened in a
// library context of its own that has the legacy provider, so the rest of the
// process never sees legacy algorithms; what they hold comes back as copies
// made in the default context. Every object is owned and freed by the reader.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace kovplatform {

enum class Pkcs12Status {
    Opened,
    NotPkcs12,      // the bytes are no PKCS#12 file
    CannotOpen,     // wrong passphrase, or a protection no provider has
};

class Pkcs12Reader {
public:
    // Opens the DER bytes of a PKCS#12 file with the passphrase.
    Pkcs12Reader(std::string_view der, std::string_view passphrase);
    // Reads the file (at most 1 MB) and opens it; an unreadable file is
    // NotPkcs12.
    static Pkcs12Reader from_file(const std::string& path, std::string_view passphrase);
    ~Pkcs12Reader();
    Pkcs12Reader(Pkcs12Reader&&) noexcept;
    Pkcs12Reader& operator=(Pkcs12Reader&&) noexcept;

    Pkcs12Status status() const;
    bool opened() const { return status() == Pkcs12Status::Opened; }
    // Null when the file holds none. Owned by the reader.
    EVP_PKEY* key() const;
    X509* certificate() const;
    // The other certificates (never null once opened; may be empty).
    STACK_OF(X509)* chain() const;

private:
    Pkcs12Reader();
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// Whether the bytes are a PKCS#12 file (whatever its protection).
bool is_pkcs12(std::string_view der);

}  // namespace kovplatform
