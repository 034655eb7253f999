#pragma once
// The SCEP certificate's files: the pair named after the certificate, their
// "cc" copies the gateways open, loading them back with the remaining
// validity, and deleting them; each step handed on to the platform's store.
// Works on the enrolment's state and the certificate; keeps the copied
// passphrase in the credential store.
#include <memory>
#include <string>

#include "kov_certificate_state.h"

class CKovClientCert;
class IKovScepStore;
class KovCredentialStore;
class KovServiceMode;
struct KovScepState;

class KovScepFiles {
public:
    // certificates: whether the SCEP certificate is the client certificate
    // in use.
    KovScepFiles(KovScepState& scep, std::unique_ptr<CKovClientCert>& certificate,
                 KovCertificateState& certificates, KovCredentialStore& credentials, const KovServiceMode& mode,
                 IKovScepStore& store);

    KovScepState& State() { return scep_; }
    std::unique_ptr<CKovClientCert>& Certificate() { return certificate_; }
    // The certificate when it is the client certificate in use, else null.
    CKovClientCert* CertificateInUse() const {
        return certificates_.ScepCertificateUsed() && certificate_ ? certificate_.get() : nullptr;
    }

    // Writes the certificate's files and their copies; it enters the store.
    bool Export();
    // Reads the files back (an expired certificate is deleted); the
    // certificate becomes the one in use, found in the store.
    bool Import();
    // Deletes the files and the store's entry; the settings keep no
    // passphrase or thumbprint.
    bool DeleteCert();
    // Forgets the certificate (the files stay).
    void Clean();
    // A certificate a renewal replaced leaves the store.
    void ForgetReplaced(const std::string& thumbprint);

private:
    bool ExportFiles();
    bool ImportFiles();
    bool DeleteFiles();

    KovScepState& scep_;
    std::unique_ptr<CKovClientCert>& certificate_;
    KovCertificateState& certificates_;
    KovCredentialStore& credentials_;
    const KovServiceMode& mode_;
    IKovScepStore& store_;
};
