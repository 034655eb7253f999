#include "cert_verification.h"

#include "cert_revocation.h"
#include "kovplatform/cert_store.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/printable_text.h"
#include "system_ca_bundle.h"

#include <openssl/err.h>

#include <mutex>

namespace kovplatform::detail {
namespace {

int findings_index() {
    static int index = -1;
    static std::once_flag once;
    std::call_once(once, [] { index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
    return index;
}

int record_failure(int ok, X509_STORE_CTX* context) {
    if (ok)
        return 1;
    auto* findings = static_cast<VerificationFindings*>(X509_STORE_CTX_get_ex_data(context, findings_index()));
    if (!findings)
        return 0;
    int error = X509_STORE_CTX_get_error(context);
    if (classify_x509_error(error) == CertCondition::RevocationFailure) {
        // Decided once every source was asked (check_revocation).
        findings->crl_unanswered = true;
        return 1;
    }
    findings->conditions.add(classify_x509_error(error));
    if (findings->first_error == 0)
        findings->first_error = error;
    return 1;
}

void record(VerificationFindings& findings, CertCondition condition, int error) {
    findings.conditions.add(condition);
    if (findings.first_error == 0)
        findings.first_error = error;
}

using StoreContextHandle = std::unique_ptr<X509_STORE_CTX, OpensslDeleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
struct CrlStackDeleter {
    void operator()(STACK_OF(X509_CRL) * stack) const { sk_X509_CRL_pop_free(stack, X509_CRL_free); }
};
using CrlStackHandle = std::unique_ptr<STACK_OF(X509_CRL), CrlStackDeleter>;

// The chain reached a trusted root with every signature, date and usage in
// order; a name that does not match leaves the chain itself verified.
bool chain_verified(const CertConditionSet& conditions) {
    return conditions.without(CertConditionSet{CertCondition::InvalidName}).empty();
}

std::string subject_text(X509* certificate) {
    char* text = X509_NAME_oneline(X509_get_subject_name(certificate), nullptr, 0);
    std::string subject = text ? printable_text(text, 256) : "the certificate";
    OPENSSL_free(text);
    return subject;
}

std::string revocation_failure_text(X509* leaf, const std::string& silent_source) {
    return "revocation status of " + subject_text(leaf) + " unknown: " +
           (silent_source.empty() ? std::string("no CRL or OCSP answer for it") : silent_source + " did not answer");
}

// The check of the verified chain once more, now with the CRLs: those of
// the store and the ones fetched. Records revoked, or that no CRL answered.
void check_crls(X509_STORE_CTX* verified, X509* leaf, const std::vector<std::shared_ptr<X509_CRL>>& crls,
                VerificationFindings& findings) {
    CrlStackHandle stack(sk_X509_CRL_new_null());
    StoreContextHandle context(X509_STORE_CTX_new());
    bool ready = stack && context;
    for (size_t i = 0; ready && i < crls.size(); ++i) {
        ready = sk_X509_CRL_push(stack.get(), crls[i].get()) > 0;
        if (ready)
            X509_CRL_up_ref(crls[i].get());
    }
    ready = ready &&
            X509_STORE_CTX_init(context.get(), X509_STORE_CTX_get0_store(verified), leaf,
                                X509_STORE_CTX_get0_chain(verified)) == 1 &&
            X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(context.get()), X509_STORE_CTX_get0_param(verified)) ==
                1 &&
            X509_STORE_CTX_set_ex_data(context.get(), findings_index(), &findings) == 1;
    if (!ready) {
        findings.crl_unanswered = true;
        return;
    }
    X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_CRL_CHECK);
    // The store's own CRLs are looked up as well: the context's list only
    // adds to them.
    X509_STORE_CTX_set0_crls(context.get(), stack.get());
    X509_STORE_CTX_set_verify_cb(context.get(), record_failure);
    if (X509_verify_cert(context.get()) < 0)
        findings.crl_unanswered = true;
}

// The leaf's revocation, on the verified chain: the CRLs at its
// distribution points, then its OCSP responder when the CRLs did not say
// revoked, then what an unanswered check means in this mode.
void check_revocation(X509_STORE_CTX* verified, X509* leaf, VerificationFindings& findings,
                      const RevocationFetchPolicy& policy) {
    RevocationFetch fetch(policy);
    std::vector<std::shared_ptr<X509_CRL>> crls = fetch_distribution_point_crls(leaf, fetch);
    if (fetch.cancelled()) {
        findings.revocation_cancelled = true;
        return;
    }
    check_crls(verified, leaf, crls, findings);
    if (findings.conditions.contains(CertCondition::Revoked))
        return;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(verified);
    X509* issuer = chain && sk_X509_num(chain) > 1 ? sk_X509_value(chain, 1) : nullptr;
    RevocationAnswer ocsp = query_ocsp(leaf, issuer, X509_STORE_CTX_get0_store(verified), chain, fetch);
    if (fetch.cancelled()) {
        findings.revocation_cancelled = true;
        return;
    }
    if (ocsp == RevocationAnswer::Revoked) {
        record(findings, CertCondition::Revoked, X509_V_ERR_CERT_REVOKED);
        return;
    }
    if (ocsp == RevocationAnswer::Good || !findings.crl_unanswered)
        return;
    bool names_source = !crl_distribution_urls(leaf).empty() || !ocsp_responder_urls(leaf).empty();
    if (findings.revocation == RevocationCheck::Required ||
        (findings.revocation == RevocationCheck::WhereNamed && names_source)) {
        record(findings, CertCondition::RevocationFailure, X509_V_ERR_UNABLE_TO_GET_CRL);
        findings.revocation_failure = revocation_failure_text(leaf, fetch.unanswered_source());
    }
}

}  // namespace

int verify_collecting(X509_STORE_CTX* context, VerificationFindings& findings, const RevocationFetchPolicy& fetch) {
    if (findings_index() < 0 || X509_STORE_CTX_set_ex_data(context, findings_index(), &findings) != 1)
        return -1;
    X509_STORE_CTX_set_verify_cb(context, record_failure);
    int result = X509_verify_cert(context);
    X509_STORE_CTX_set_ex_data(context, findings_index(), nullptr);
    X509* leaf = X509_STORE_CTX_get0_cert(context);
    // Revocation data is fetched only for a chain that verified: any other
    // names sources of its own choosing.
    if (result > 0 && leaf && findings.revocation != RevocationCheck::Off && chain_verified(findings.conditions))
        check_revocation(context, leaf, findings, fetch);
    return result;
}

X509StoreHandle make_trust_store() {
    X509StoreHandle store(X509_STORE_new());
    if (!store)
        throw PlatformError(kErrorOutOfMemory, "trust store: out of memory");
    // A system without a CA bundle still has the private ROOT store.
    add_system_trust(store.get());
    CertStore::root().add_to_trust(store.get());
    return store;
}

void add_trusted_root(X509_STORE* store, X509* root) {
    if (!root || X509_STORE_add_cert(store, root) != 1) {
        ERR_clear_error();
        throw PlatformError(kErrorInvalidArg, "trust store: a trusted root cannot be added");
    }
}

}  // namespace kovplatform::detail
