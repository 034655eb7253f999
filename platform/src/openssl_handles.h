#pragma once
// Owning handles for the OpenSSL objects the layer uses.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace kovplatform::detail {

template <typename T, void (*Free)(T*)>
struct OpensslDeleter {
    void operator()(T* object) const { Free(object); }
};

using X509Handle = std::unique_ptr<X509, OpensslDeleter<X509, X509_free>>;
using X509CrlHandle = std::unique_ptr<X509_CRL, OpensslDeleter<X509_CRL, X509_CRL_free>>;
using EvpPkeyHandle = std::unique_ptr<EVP_PKEY, OpensslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using X509StoreHandle = std::unique_ptr<X509_STORE, OpensslDeleter<X509_STORE, X509_STORE_free>>;
using Pkcs12Handle = std::unique_ptr<PKCS12, OpensslDeleter<PKCS12, PKCS12_free>>;

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioHandle = std::unique_ptr<BIO, BioDeleter>;

struct X509StackDeleter {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using X509StackHandle = std::unique_ptr<STACK_OF(X509), X509StackDeleter>;

// A memory BIO that reads the given bytes (not copied; they must outlive it).
inline BioHandle read_bio(const void* data, size_t size) {
    return BioHandle(BIO_new_mem_buf(data, static_cast<int>(size)));
}

}  // namespace kovplatform::detail
