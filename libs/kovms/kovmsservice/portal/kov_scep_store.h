#pragma once
// The platform's store of the SCEP certificate: what the certificate's files
// hand on to it and take from it. The service implements it, since the
// certificate found in the store is the one its HTTPS requests present.
#include <string>

class IKovScepStore {
public:
    // The certificate of the files just written enters the store and is the
    // one presented; false when it cannot.
    virtual bool ScepStoreExported() = 0;
    // The certificate of the files just read is found in the store (it
    // enters it again when the store lost it); false when neither works.
    virtual bool ScepStoreImported() = 0;
    // The certificate leaves the store and is no longer presented; false
    // when it was not there or could not be removed.
    virtual bool ScepStoreRemove() = 0;
    // Nothing of the store is presented any more.
    virtual void ScepStoreForget() = 0;
    // A certificate a renewal replaced leaves the store.
    virtual void ScepForgetReplaced(const std::string& thumbprint) = 0;

protected:
    ~IKovScepStore() = default;
};
