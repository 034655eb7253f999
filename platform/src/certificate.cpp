/*
 * Wraps an OpenSSL certificate, with an optional private key and chain, and shares those objects
 * by reference count. The from_ functions parse encoded bytes and pass the result to the
 * constructor, which takes references of its own and keeps the DER encoding in der_. Thumbprints
 * are computed from those bytes, while names, dates and usages are read from the X509 object at
 * each call. normalize_thumbprint brings a thumbprint given as raw bytes or as text to the
 * lowercase hex that thumbprint() returns.
 */
#include "kovplatform/certificate.h"

#include "kovplatform/platform_error.h"
#include "openssl_handles.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <ctime>

namespace kovplatform {
namespace {

using detail::BioHandle;
using detail::X509Handle;

// Checked before any parsing; it also keeps the size well within the long that d2i_X509 takes.
constexpr size_t kMaxCertificateBytes = 1 << 20;

std::string to_hex(const unsigned char* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

std::string one_line(const X509_NAME* name) {
    if (!name)
        return {};
    // Given no buffer, OpenSSL allocates the text itself, so it has to go back through
    // OPENSSL_free.
    char* text = X509_NAME_oneline(name, nullptr, 0);
    if (!text)
        throw PlatformError(kErrorOutOfMemory, "certificate name: out of memory");
    std::string out = text;
    OPENSSL_free(text);
    return out;
}

std::string display_name(const X509_NAME* name) {
    // -1 starts the search at the first entry, so the first common name wins when there are
    // several. A name without one, or with one that cannot be turned into UTF-8, falls back to the
    // one-line form.
    int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index >= 0) {
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
        unsigned char* utf8 = nullptr;
        int length = ASN1_STRING_to_UTF8(&utf8, data);
        if (length >= 0) {
            std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
            OPENSSL_free(utf8);
            return out;
        }
    }
    return one_line(name);
}

// The fields are taken as UTC (timegm), so the local time zone has no effect. A missing or
// unreadable time gives 0, which cannot be told from the start of 1970.
int64_t to_epoch(const ASN1_TIME* time) {
    struct tm parts{};
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        return 0;
    return static_cast<int64_t>(timegm(&parts));
}

// A failed parse leaves entries in OpenSSL's error queue for this thread; they are dropped so that
// a later reader of the queue does not take them for its own.
[[noreturn]] void not_a_certificate(const char* form) {
    ERR_clear_error();
    throw PlatformError(kErrorInvalidArg, std::string("not a ") + form + " encoded certificate");
}

}  // namespace

Certificate Certificate::from_der(std::string_view der) {
    if (der.empty() || der.size() > kMaxCertificateBytes)
        not_a_certificate("DER");
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Handle x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves p past what it parsed, so bytes left over after the certificate are refused
    // too.
    if (!x509 || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
        not_a_certificate("DER");
    return Certificate(x509.get(), nullptr, {});
}

Certificate Certificate::from_pem(std::string_view pem) {
    if (pem.empty() || pem.size() > kMaxCertificateBytes)
        not_a_certificate("PEM");
    BioHandle bio = detail::read_bio(pem.data(), pem.size());
    // Takes the first certificate block: text ahead of it is skipped, and what follows it is not
    // looked at.
    X509Handle x509(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!x509)
        not_a_certificate("PEM");
    return Certificate(x509.get(), nullptr, {});
}

Certificate Certificate::from_encoded(std::string_view encoded) {
    if (encoded.find("-----BEGIN") != std::string_view::npos)
        return from_pem(encoded);
    return from_der(encoded);
}

Certificate::Certificate(X509* certificate, EVP_PKEY* private_key, const std::vector<X509*>& chain) {
    if (!certificate)
        throw PlatformError(kErrorInvalidArg, "no certificate");
    // Each object gets a reference of its own, dropped by the shared owner; the caller still has
    // to release the one it holds.
    X509_up_ref(certificate);
    x509_.reset(certificate, X509_free);
    if (private_key) {
        EVP_PKEY_up_ref(private_key);
        key_.reset(private_key, EVP_PKEY_free);
    }
    for (X509* c : chain) {
        X509_up_ref(c);
        chain_.emplace_back(c, X509_free);
    }
    unsigned char* out = nullptr;
    int length = i2d_X509(certificate, &out);
    if (length <= 0)
        throw PlatformError(kErrorInvalidArg, "certificate cannot be encoded");
    der_.assign(reinterpret_cast<char*>(out), static_cast<size_t>(length));
    OPENSSL_free(out);
}

std::string Certificate::pem() const {
    BioHandle bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), x509_.get()) != 1)
        throw PlatformError(kErrorOutOfMemory, "certificate PEM: out of memory");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's own memory, so it is copied before bio goes out of scope.
    return std::string(data, static_cast<size_t>(size));
}

// SHA-1 over the DER encoding: 20 raw bytes, which thumbprint() turns into 40 hex digits.
std::string Certificate::thumbprint_bytes() const {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(der_.data(), der_.size(), digest, &size, EVP_sha1(), nullptr) != 1)
        throw PlatformError(kErrorFail, "certificate thumbprint failed");
    return std::string(reinterpret_cast<char*>(digest), size);
}

std::string Certificate::thumbprint() const {
    std::string bytes = thumbprint_bytes();
    return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string Certificate::subject() const { return display_name(X509_get_subject_name(x509_.get())); }
std::string Certificate::issuer() const { return display_name(X509_get_issuer_name(x509_.get())); }
std::string Certificate::subject_name() const { return one_line(X509_get_subject_name(x509_.get())); }
std::string Certificate::issuer_name() const { return one_line(X509_get_issuer_name(x509_.get())); }

std::string Certificate::serial_number() const {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x509_.get());
    // The number's bytes as stored, highest first. They are not text and may include zero bytes,
    // so the length is passed along.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)),
                       static_cast<size_t>(ASN1_STRING_length(serial)));
}

std::optional<std::vector<std::string>> Certificate::enhanced_key_usages() const {
    int critical = 0;
    auto* usages = static_cast<EXTENDED_KEY_USAGE*>(
        X509_get_ext_d2i(x509_.get(), NID_ext_key_usage, &critical, nullptr));
    // nullopt means no usable extension, whereas a present extension without a listable usage
    // gives an empty vector.
    if (!usages)
        return std::nullopt;
    std::vector<std::string> out;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) {
        char text[128];
        // The final 1 asks for dotted numbers instead of names. The result is the full length
        // needed, so one of 128 or more means the text was cut, and that usage is left out.
        int length = OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(usages, i), 1);
        if (length > 0 && static_cast<size_t>(length) < sizeof text)
            out.emplace_back(text, static_cast<size_t>(length));
    }
    EXTENDED_KEY_USAGE_free(usages);
    return out;
}

std::optional<uint32_t> Certificate::key_usage() const {
    uint32_t bits = X509_get_key_usage(x509_.get());
    // OpenSSL reports an absent key usage extension as all ones. Otherwise the low byte is kept:
    // 0x80 (digital signature) with 0x20 (key encipherment) gives 0xA0.
    if (bits == UINT32_MAX)
        return std::nullopt;
    return bits & 0xFFu;
}

int64_t Certificate::not_before() const { return to_epoch(X509_get0_notBefore(x509_.get())); }
int64_t Certificate::not_after() const { return to_epoch(X509_get0_notAfter(x509_.get())); }

std::string normalize_thumbprint(std::string_view thumbprint) {
    // Length alone decides here: exactly 20 characters are taken as a raw SHA-1 digest, even if
    // they happen to be hex digits.
    if (thumbprint.size() == 20)
        return to_hex(reinterpret_cast<const unsigned char*>(thumbprint.data()), thumbprint.size());
    std::string out;
    for (char c : thumbprint) {
        if (c == ':' || c == ' ')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return {};
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Anything but 40 digits gives an empty string: "AB:CD" becomes "abcd", only 4 digits, and is
    // refused.
    return out.size() == 40 ? out : std::string();
}

}  // namespace kovplatform
