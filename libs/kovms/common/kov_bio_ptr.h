#pragma once
// An owning handle of an OpenSSL memory or file BIO.
#include <openssl/bio.h>

#include <memory>

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
