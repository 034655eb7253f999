/*
 * Tells PKCS#12 files from others, tests a passcode against one, turns a PEM certificate with its
 * key into a PKCS#12 file, and tests whether a path lies in a directory. The passcode test tries
 * the calling thread's current OpenSSL context first and one with the legacy provider only when
 * that fails. OpenSSL objects and files are held by owning pointers, so the early returns release
 * them. Errors are reported by return value alone; the failure paths of the OpenSSL calls clear
 * the thread's error queue.
 */
#include "kov_client_cert_import.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include "kov_log.h"

namespace {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;
struct Pkcs12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ChainFree {
    void operator()(STACK_OF(X509)* s) const { sk_X509_pop_free(s, X509_free); }
};

// Old PKCS#12 files use algorithms of the legacy provider: a library
// context of its own holds it (with the default one), so the rest of the
// process never sees legacy algorithms. Kept for the life of the process.
OSSL_LIB_CTX* legacy_context() {
    // Built once, on the first call, even when several threads arrive together. A failure is kept
    // too: when either provider does not load, this and later calls return null and nothing is
    // tried again.
    static OSSL_LIB_CTX* context = [] {
        OSSL_LIB_CTX* created = OSSL_LIB_CTX_new();
        if (created && (!OSSL_PROVIDER_load(created, "default") || !OSSL_PROVIDER_load(created, "legacy"))) {
            OSSL_LIB_CTX_free(created);
            created = nullptr;
        }
        return created;
    }();
    return context;
}

// Whether the PKCS#12 file opens with the passcode in the calling thread's
// default library context.
bool parses(const std::string& path, const char* passcode) {
    FilePtr file(fopen(path.c_str(), "rb"));
    if (!file)
        return false;
    std::unique_ptr<PKCS12, Pkcs12Free> p12(d2i_PKCS12_fp(file.get(), nullptr));
    if (!p12) {
        ERR_clear_error();
        return false;
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* chain = nullptr;
    bool ok = PKCS12_parse(p12.get(), passcode, &key, &cert, &chain) == 1;
    // Owners are set up whatever the result was; an output that stayed null is simply not freed.
    std::unique_ptr<EVP_PKEY, KeyFree> keyOwner(key);
    std::unique_ptr<X509, X509Free> certOwner(cert);
    std::unique_ptr<STACK_OF(X509), ChainFree> chainOwner(chain);
    ERR_clear_error();
    return ok;
}

int passcode_callback(char* buffer, int size, int /*rwflag*/, void* passcode) {
    const char* text = static_cast<const char*>(passcode);
    if (!text || size <= 0)
        return 0;
    // strnlen stops at size, so a length equal to size means there is no room for the end mark:
    // with size 8, seven characters pass and eight are refused.
    int length = static_cast<int>(strnlen(text, static_cast<size_t>(size)));
    if (length >= size)
        return 0;  // a passcode that does not fit is refused, never cut
    memcpy(buffer, text, static_cast<size_t>(length));
    return length;
}

}  // namespace

KovCertFileKind kov_cert_file_kind(const std::string& path) {
    FilePtr file(fopen(path.c_str(), "rb"));
    if (!file)
        return KovCertFileKind::Unreadable;
    // Only the outer structure is decoded, which needs no passcode; a file with a wrong or unknown
    // passcode still counts as Pkcs12.
    std::unique_ptr<PKCS12, Pkcs12Free> p12(d2i_PKCS12_fp(file.get(), nullptr));
    ERR_clear_error();
    return p12 ? KovCertFileKind::Pkcs12 : KovCertFileKind::NotPkcs12;
}

bool kov_pkcs12_check_passcode(const std::string& path, const char* passcode) {
    if (parses(path, passcode))
        return true;
    OSSL_LIB_CTX* legacy = legacy_context();
    if (!legacy)
        return false;
    // The default context is switched for this thread only. It must be put back before returning,
    // or later OpenSSL work on the thread would run with the legacy algorithms.
    OSSL_LIB_CTX* previous = OSSL_LIB_CTX_set0_default(legacy);
    bool ok = parses(path, passcode);
    OSSL_LIB_CTX_set0_default(previous);
    return ok;
}

bool kov_pem_to_pkcs12(const std::string& pemPath, const char* passcode, const std::string& destination) {
    FilePtr file(fopen(pemPath.c_str(), "rb"));
    if (!file)
        return false;
    // The first certificate in the file is taken as the client's own; it must match the private
    // key below.
    std::unique_ptr<X509, X509Free> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        ERR_clear_error();
        return false;
    }
    std::unique_ptr<STACK_OF(X509), ChainFree> chain(sk_X509_new_null());
    // The remaining certificates form the chain, in file order. The loop ends when no further one
    // can be read, and that last failed read leaves an error to clear.
    while (X509* extra = PEM_read_X509(file.get(), nullptr, nullptr, nullptr))
        sk_X509_push(chain.get(), extra);
    ERR_clear_error();
    // The key may stand before, between or after the certificates, so the search for it starts
    // again at the top.
    rewind(file.get());
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        PEM_read_PrivateKey(file.get(), nullptr, passcode_callback, const_cast<char*>(passcode)));
    ERR_clear_error();
    if (!key || X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        return false;
    }
    // Zeros leave the algorithms and iteration counts to the library's defaults; an empty chain is
    // passed as null.
    std::unique_ptr<PKCS12, Pkcs12Free> p12(PKCS12_create(passcode, nullptr, key.get(), cert.get(),
                                                          sk_X509_num(chain.get()) > 0 ? chain.get() : nullptr, 0,
                                                          0, 0, 0, 0));
    if (!p12) {
        ERR_clear_error();
        return false;
    }
    // Written beside the destination and renamed over it, so a failed write leaves an existing
    // destination as it was.
    std::string temporary = destination + ".tmp";
    FilePtr out(fopen(temporary.c_str(), "wb"));
    if (!out)
        return false;
    bool written = i2d_PKCS12_fp(out.get(), p12.get()) == 1;
    // The flush brings out write errors that buffering hides, since the closer ignores the result
    // of fclose. It comes first in the expression so that it runs even after a failed encoding.
    written = fflush(out.get()) == 0 && written;
    out.reset();
    if (!written || rename(temporary.c_str(), destination.c_str()) != 0) {
        remove(temporary.c_str());
        return false;
    }
    return true;
}

bool kov_path_inside(const std::string& path, const std::string& directory) {
    char resolvedPath[PATH_MAX];
    char resolvedDir[PATH_MAX];
    // Links and ".." are resolved in both names, so both must exist; otherwise the answer is
    // false.
    if (!realpath(path.c_str(), resolvedPath) || !realpath(directory.c_str(), resolvedDir))
        return false;
    size_t length = strlen(resolvedDir);
    // The slash keeps out siblings with the same prefix: for "/a/cert", "/a/cert/x" is inside,
    // while "/a/certs/x" and "/a/cert" itself are not.
    return strncmp(resolvedPath, resolvedDir, length) == 0 && resolvedPath[length] == '/';
}
