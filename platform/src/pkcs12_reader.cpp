/*
 * Opens a PKCS#12 container and holds its key, certificate and further certificates. Parsing is
 * tried in the current library context first; if the container decodes but does not open, it is
 * tried again in a separate context with the legacy provider, and the results are copied back into
 * the usual context. The status tells data that is no PKCS#12 from a container that would not
 * open. Unless opening succeeds, no key or certificate is kept. The legacy context is created
 * once, on first need, and shared by all readers.
 */
#include "kovplatform/pkcs12_reader.h"
#include "kovplatform/secret_text.h"

#include "kovplatform/platform_error.h"
#include "openssl_handles.h"
#include "private_files.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <mutex>

namespace kovplatform {

using detail::BioHandle;
using detail::EvpPkeyHandle;
using detail::Pkcs12Handle;
using detail::X509Handle;
using detail::X509StackHandle;

namespace {

constexpr size_t kMaxFileBytes = 1u << 20;

// The legacy library context, freed at process exit before the library's
// own clean-up (whose exit handler is registered first).
struct LegacyContext {
    OSSL_LIB_CTX* context = nullptr;
    OSSL_PROVIDER* providers[2] = {nullptr, nullptr};
    void release() {
        // Providers go before the context they were loaded into. The pointers are cleared, so the
        // destructor does nothing after an earlier release.
        for (OSSL_PROVIDER*& provider : providers) {
            if (provider)
                OSSL_PROVIDER_unload(provider);  // the legacy one holds a child context
            provider = nullptr;
        }
        if (context)
            OSSL_LIB_CTX_free(context);
        context = nullptr;
    }
    ~LegacyContext() { release(); }
};

// Returns null when the context or a provider could not be set up; that result is kept too, and
// later calls do not try again.
OSSL_LIB_CTX* legacy_context() {
    static std::once_flag once;
    static LegacyContext* holder = nullptr;
    std::call_once(once, [] {
        // Exit handlers run in reverse order, so the library's own must be registered before the
        // destructor of the static below.
        OPENSSL_init_crypto(0, nullptr);
        static LegacyContext legacy;
        legacy.context = OSSL_LIB_CTX_new();
        if (legacy.context) {
            // Loading any provider explicitly stops the automatic loading of the default one, so
            // both are named.
            legacy.providers[0] = OSSL_PROVIDER_load(legacy.context, "default");
            legacy.providers[1] = OSSL_PROVIDER_load(legacy.context, "legacy");
            if (!legacy.providers[0] || !legacy.providers[1])
                legacy.release();
        }
        holder = &legacy;
    });
    return holder->context;
}

// Copies made in the default library context.
EvpPkeyHandle copy_key(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int length = i2d_PrivateKey(key, &der);
    if (length <= 0)
        return nullptr;
    // The decoder advances the pointer it is given; der must keep the start for the release.
    const unsigned char* p = der;
    EvpPkeyHandle copy(d2i_AutoPrivateKey(nullptr, &p, length));
    // The buffer holds the private key unencrypted, so it is wiped before it is freed.
    OPENSSL_clear_free(der, static_cast<size_t>(length));
    return copy;
}

X509Handle copy_certificate(X509* x509) {
    unsigned char* der = nullptr;
    int length = i2d_X509(x509, &der);
    if (length <= 0)
        return nullptr;
    const unsigned char* p = der;
    X509Handle copy(d2i_X509(nullptr, &p, length));
    OPENSSL_free(der);
    return copy;
}

// Decodes the outer structure only, which needs no passphrase. The handle is empty when the data
// does not decode.
Pkcs12Handle decode(std::string_view der) {
    BioHandle bio = detail::read_bio(der.data(), der.size());
    return Pkcs12Handle(bio ? d2i_PKCS12_bio(bio.get(), nullptr) : nullptr);
}

}  // namespace

struct Pkcs12Reader::Parts {
    Pkcs12Status status = Pkcs12Status::NotPkcs12;
    EvpPkeyHandle key;
    X509Handle certificate;
    X509StackHandle chain;

    // Parses in the calling thread's current default context.
    bool parse(std::string_view der, const std::string& passphrase) {
        Pkcs12Handle p12 = decode(der);
        if (!p12)
            return false;
        // Set as soon as the structure decodes, so a failure after this point reads as a container
        // that would not open.
        status = Pkcs12Status::CannotOpen;
        EVP_PKEY* k = nullptr;
        X509* c = nullptr;
        STACK_OF(X509)* ca = nullptr;
        bool ok = PKCS12_parse(p12.get(), passphrase.c_str(), &k, &c, &ca) == 1;
        // The handles take over the results whether or not parsing succeeded, replacing those of
        // an earlier attempt.
        key.reset(k);
        certificate.reset(c);
        chain.reset(ca);
        return ok;
    }

    // Moves what the legacy context parsed into default-context copies.
    bool copy_out_of_legacy() {
        if (key && !(key = copy_key(key.get())))
            return false;
        if (certificate && !(certificate = copy_certificate(certificate.get())))
            return false;
        X509StackHandle copies(sk_X509_new_null());
        if (!copies)
            return false;
        for (int i = 0; chain && i < sk_X509_num(chain.get()); ++i) {
            X509Handle copy = copy_certificate(sk_X509_value(chain.get(), i));
            // The stack takes ownership only when the push succeeds, so the handle lets go after
            // it and still frees the copy on failure.
            if (!copy || !sk_X509_push(copies.get(), copy.get()))
                return false;
            (void)copy.release();
        }
        chain = std::move(copies);
        return true;
    }
};

Pkcs12Reader::Pkcs12Reader() : parts_(std::make_unique<Parts>()) {}

Pkcs12Reader::Pkcs12Reader(std::string_view der, std::string_view passphrase) : Pkcs12Reader() {
    std::string pass(passphrase);
    bool opened = parts_->parse(der, pass);
    // Data that did not decode is not tried again, as other ciphers would not help. A wrong
    // passphrase also leads here, since it gives the same status.
    if (!opened && parts_->status == Pkcs12Status::CannotOpen) {
        // Old files are protected with ciphers that only the legacy provider has.
        ERR_clear_error();
        if (OSSL_LIB_CTX* legacy = legacy_context()) {
            OSSL_LIB_CTX* previous = OSSL_LIB_CTX_set0_default(legacy);
            opened = parts_->parse(der, pass);
            // The calling thread's previous context must be back before the copies are made, or
            // they would belong to the legacy one.
            OSSL_LIB_CTX_set0_default(previous);
            opened = opened && parts_->copy_out_of_legacy();
        }
    }
    // A container without further certificates yields no stack; an empty one is put in place, so
    // chain() is not null after a successful opening.
    if (opened && !parts_->chain)
        parts_->chain.reset(sk_X509_new_null());
    if (opened && parts_->chain) {
        parts_->status = Pkcs12Status::Opened;
    } else {
        parts_->key.reset();
        parts_->certificate.reset();
        parts_->chain.reset();
    }
    kov_wipe_text(pass);
    ERR_clear_error();
}

// A file that cannot be read gives the same NotPkcs12 status as one with other content; a
// PlatformError from reading is not passed on.
Pkcs12Reader Pkcs12Reader::from_file(const std::string& path, std::string_view passphrase) {
    std::string der;
    try {
        if (!detail::read_private_file(path, kMaxFileBytes, der))
            return Pkcs12Reader();
    } catch (const PlatformError&) {
        return Pkcs12Reader();
    }
    Pkcs12Reader reader(der, passphrase);
    kov_wipe_text(der);
    return reader;
}

Pkcs12Reader::~Pkcs12Reader() = default;
Pkcs12Reader::Pkcs12Reader(Pkcs12Reader&&) noexcept = default;
Pkcs12Reader& Pkcs12Reader::operator=(Pkcs12Reader&&) noexcept = default;

// A reader that was moved from has no parts; the accessors then answer as for data that is not
// PKCS#12.
Pkcs12Status Pkcs12Reader::status() const { return parts_ ? parts_->status : Pkcs12Status::NotPkcs12; }
EVP_PKEY* Pkcs12Reader::key() const { return parts_ ? parts_->key.get() : nullptr; }
X509* Pkcs12Reader::certificate() const { return parts_ ? parts_->certificate.get() : nullptr; }
STACK_OF(X509)* Pkcs12Reader::chain() const { return parts_ ? parts_->chain.get() : nullptr; }

bool is_pkcs12(std::string_view der) {
    bool yes = decode(der) != nullptr;
    // A failed decode leaves errors in the thread's queue, where a later OpenSSL call's caller
    // could take them for its own.
    ERR_clear_error();
    return yes;
}

}  // namespace kovplatform
