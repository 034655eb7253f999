#pragma once
// One X.509 certificate, optionally with its private key and the chain
// certificates that came with it (a client certificate from the "MY" store).
// Copies share the same OpenSSL objects; a Certificate is immutable.
#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovplatform {

// Key-usage bits as X.509 defines them.
inline constexpr uint32_t kKeyUsageDigitalSignature = 0x80;
inline constexpr uint32_t kKeyUsageNonRepudiation = 0x40;
inline constexpr uint32_t kKeyUsageKeyEncipherment = 0x20;
inline constexpr uint32_t kKeyUsageDataEncipherment = 0x10;
inline constexpr uint32_t kKeyUsageKeyAgreement = 0x08;
inline constexpr uint32_t kKeyUsageKeyCertSign = 0x04;
inline constexpr uint32_t kKeyUsageCrlSign = 0x02;
inline constexpr uint32_t kKeyUsageEncipherOnly = 0x01;

class Certificate {
public:
    // Parse one certificate; throw PlatformError(kErrorInvalidArg) when the
    // bytes are not one.
    static Certificate from_der(std::string_view der);
    static Certificate from_pem(std::string_view pem);  // the first certificate of the text
    // DER or PEM, whichever the bytes are.
    static Certificate from_encoded(std::string_view encoded);

    // Takes a reference to each object; key and chain may be null/empty.
    Certificate(X509* certificate, EVP_PKEY* private_key, const std::vector<X509*>& chain);

    const std::string& der() const { return der_; }
    std::string pem() const;
    // SHA-1 of the DER bytes: 40 lowercase hex digits, and the 20 bytes.
    std::string thumbprint() const;
    std::string thumbprint_bytes() const;
    // Display names: the common name, else the whole one-line name.
    std::string subject() const;
    std::string issuer() const;
    // One-line names ("/C=DE/O=Example/CN=Name").
    std::string subject_name() const;
    std::string issuer_name() const;
    // The serial number's big-endian bytes.
    std::string serial_number() const;
    // The extended key usages as dotted OIDs; nullopt without the extension.
    std::optional<std::vector<std::string>> enhanced_key_usages() const;
    // The key-usage bits; nullopt without the extension.
    std::optional<uint32_t> key_usage() const;
    // Seconds since the epoch.
    int64_t not_before() const;
    int64_t not_after() const;

    bool has_private_key() const { return key_ != nullptr; }

    // The OpenSSL objects, for the layer (owned by this object).
    X509* x509() const { return x509_.get(); }
    EVP_PKEY* private_key() const { return key_.get(); }
    const std::vector<std::shared_ptr<X509>>& chain() const { return chain_; }

private:
    std::shared_ptr<X509> x509_;
    std::shared_ptr<EVP_PKEY> key_;
    std::vector<std::shared_ptr<X509>> chain_;
    std::string der_;
};

// "40 hex digits" in lowercase from a thumbprint given as 40 hex digits (any
// case, ':' or ' ' between bytes allowed) or as the 20 raw bytes; empty when
// it is neither.
std::string normalize_thumbprint(std::string_view thumbprint);

}  // namespace kovplatform
