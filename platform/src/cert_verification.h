#pragma once
// Chain verification that goes on past every failure and records the
// conditions found, for the HTTP client and the certificate stores.
#include "kovplatform/cert_conditions.h"
#include "kovplatform/http_client.h"
#include "openssl_handles.h"
#include "revocation_fetch.h"

#include <string>

namespace kovplatform::detail {

struct VerificationFindings {
    CertConditionSet conditions;
    int first_error = 0;  // the first X509_V_ERR_ code recorded
    // How the leaf's revocation is checked (see RevocationCheck).
    RevocationCheck revocation = RevocationCheck::Off;
    // Set during the check: no CRL gave an answer for the leaf.
    bool crl_unanswered = false;
    // The request was cancelled while revocation data was fetched: the check
    // ended undecided.
    bool revocation_cancelled = false;
    // With a RevocationFailure: what could not be told, in words
    // ("revocation status of CERT unknown: SERVER did not answer").
    std::string revocation_failure;
};

// Runs X509_verify_cert on the initialised context, recording every failure
// into findings instead of stopping at the first. Once the chain has
// verified (a name mismatch aside), checks the leaf's revocation as
// findings.revocation says, fetching what the leaf names as fetch says.
// Returns X509_verify_cert's result (1 when every failure was recorded and
// passed over).
int verify_collecting(X509_STORE_CTX* context, VerificationFindings& findings,
                      const RevocationFetchPolicy& fetch = {});

// A trust store with the system's trusted CAs and the "ROOT" store's
// certificates and CRLs.
X509StoreHandle make_trust_store();

// Adds one more trusted root to such a store; one it holds already is kept.
// Throws PlatformError when the store cannot take it.
void add_trusted_root(X509_STORE* store, X509* root);

}  // namespace kovplatform::detail
