/*
 * Inspects client-certificate files and converts PEM files to PKCS#12 with OpenSSL. The kind and
 * passcode checks load the file into memory through read_cert_file and wipe that copy after use.
 * The conversion parses the PEM file directly from its stream, in one pass for certificates and
 * another for the key, and replaces the destination only after the result has been encoded in
 * memory. It also clears OpenSSL's per-thread error queue after failed reads, so that stale
 * entries do not confuse later calls.
 */
#include "certs/kov_client_cert_import.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "kov_log.h"
#include "kovplatform/pkcs12_reader.h"
#include "kovplatform/private_files.h"

namespace {

constexpr size_t kMaxCertFileBytes = 1u << 20;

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
// Frees the stack together with the certificates in it, so a certificate pushed onto the chain
// needs no owner of its own.
struct ChainFree {
    void operator()(STACK_OF(X509)* s) const { sk_X509_pop_free(s, X509_free); }
};

// The file the user chose (a link to it is fine), at most 1 MB.
bool read_cert_file(const std::string& path, std::string& bytes) {
    FilePtr file(fopen(path.c_str(), "rb"));
    if (!file)
        return false;
    char chunk[8192];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file.get())) > 0) {
        // The size is checked before appending, so a file of exactly 1048576 bytes is accepted and
        // one more byte is refused.
        if (bytes.size() + n > kMaxCertFileBytes)
            return false;
        bytes.append(chunk, n);
    }
    // The chunk may still hold key material; unlike a plain memset, this wipe is not optimised
    // away.
    OPENSSL_cleanse(chunk, sizeof chunk);
    // fread returns 0 both at the end of the file and on an error, and only ferror tells them
    // apart.
    return !ferror(file.get());
}

// OpenSSL calls this when the PEM key is encrypted; the result is the passcode's length, and 0
// means there is none.
int passcode_callback(char* buffer, int size, int /*rwflag*/, void* passcode) {
    const char* text = static_cast<const char*>(passcode);
    if (!text || size <= 0)
        return 0;
    // The search stops at size, so a result equal to size means too long: with a buffer of 1024,
    // 1023 characters still fit.
    int length = static_cast<int>(strnlen(text, static_cast<size_t>(size)));
    if (length >= size)
        return 0;  // a passcode that does not fit is refused, never cut
    memcpy(buffer, text, static_cast<size_t>(length));
    return length;
}

}  // namespace

KovCertFileKind kov_cert_file_kind(const std::string& path) {
    std::string bytes;
    if (!read_cert_file(path, bytes))
        return KovCertFileKind::Unreadable;
    bool pkcs12 = kovplatform::is_pkcs12(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return pkcs12 ? KovCertFileKind::Pkcs12 : KovCertFileKind::NotPkcs12;
}

bool kov_pkcs12_check_passcode(const std::string& path, const char* passcode) {
    std::string bytes;
    if (!read_cert_file(path, bytes))
        return false;
    // A null passcode is tried as the empty one. The temporary reader is gone at the end of this
    // statement, before the bytes it was given are wiped.
    bool opened = kovplatform::Pkcs12Reader(bytes, passcode ? passcode : "").opened();
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return opened;
}

bool kov_pem_to_pkcs12(const std::string& pemPath, const char* passcode, const std::string& destination) {
    FilePtr file(fopen(pemPath.c_str(), "rb"));
    if (!file)
        return false;
    // The first certificate in the file is taken as the client's own, and later ones become the
    // chain. A file that starts with an issuer's certificate therefore fails the key check below.
    std::unique_ptr<X509, X509Free> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        ERR_clear_error();
        return false;
    }
    std::unique_ptr<STACK_OF(X509), ChainFree> chain(sk_X509_new_null());
    // The loop ends when no further certificate is found, which leaves an expected error in the
    // queue; hence the clearing after it.
    while (X509* extra = PEM_read_X509(file.get(), nullptr, nullptr, nullptr))
        sk_X509_push(chain.get(), extra);
    ERR_clear_error();
    // The certificate pass has read to the end of the file. Starting over lets the key stand
    // before or after the certificates.
    rewind(file.get());
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        PEM_read_PrivateKey(file.get(), nullptr, passcode_callback, const_cast<char*>(passcode)));
    ERR_clear_error();
    if (!key || X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        return false;
    }
    // The zeros select OpenSSL's default algorithms and iteration counts.
    std::unique_ptr<PKCS12, Pkcs12Free> p12(PKCS12_create(passcode, nullptr, key.get(), cert.get(),
                                                          sk_X509_num(chain.get()) > 0 ? chain.get() : nullptr, 0,
                                                          0, 0, 0, 0));
    if (!p12) {
        ERR_clear_error();
        return false;
    }
    // A null pointer makes i2d_PKCS12 allocate the output buffer, which this function then owns
    // and must free.
    unsigned char* der = nullptr;
    int length = i2d_PKCS12(p12.get(), &der);
    if (length <= 0) {
        ERR_clear_error();
        return false;
    }
    bool written = kovplatform::replace_private_file(
        destination, std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(length)));
    OPENSSL_clear_free(der, static_cast<size_t>(length));
    return written;
}

bool kov_path_inside(const std::string& path, const std::string& directory) {
    char resolvedPath[PATH_MAX];
    char resolvedDir[PATH_MAX];
    if (!realpath(path.c_str(), resolvedPath) || !realpath(directory.c_str(), resolvedDir))
        return false;
    size_t length = strlen(resolvedDir);
    // The slash after the prefix keeps "/data/certs2/a" from counting as inside "/data/certs"; the
    // directory itself does not count either. Comparing resolved paths means links and ".." have
    // already been followed.
    return strncmp(resolvedPath, resolvedDir, length) == 0 && resolvedPath[length] == '/';
}
