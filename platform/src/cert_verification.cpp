#include "cert_verification.h"

#include "cert_revocation.h"
#include "kovplatform/cert_store.h"
#include "kovplatform/platform_error.h"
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
        // Decided once every source was asked (finish_revocation).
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

// After the chain check: the OCSP responder when the CRLs did not say
// revoked, then what an unanswered check means in this mode.
void finish_revocation(X509_STORE_CTX* context, X509* leaf, VerificationFindings& findings) {
    if (findings.conditions.contains(CertCondition::Revoked))
        return;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
    X509* issuer = chain && sk_X509_num(chain) > 1 ? sk_X509_value(chain, 1) : nullptr;
    RevocationAnswer ocsp = query_ocsp(leaf, issuer, X509_STORE_CTX_get0_store(context), chain);
    if (ocsp == RevocationAnswer::Revoked) {
        record(findings, CertCondition::Revoked, X509_V_ERR_CERT_REVOKED);
        return;
    }
    if (ocsp == RevocationAnswer::Good || !findings.crl_unanswered)
        return;
    bool names_source = !crl_distribution_urls(leaf).empty() || !ocsp_responder_urls(leaf).empty();
    if (findings.revocation == RevocationCheck::Required ||
        (findings.revocation == RevocationCheck::WhereNamed && names_source))
        record(findings, CertCondition::RevocationFailure, X509_V_ERR_UNABLE_TO_GET_CRL);
}

using CrlStackHandle = std::unique_ptr<STACK_OF(X509_CRL), void (*)(STACK_OF(X509_CRL)*)>;

}  // namespace

int verify_collecting(X509_STORE_CTX* context, VerificationFindings& findings) {
    if (findings_index() < 0 || X509_STORE_CTX_set_ex_data(context, findings_index(), &findings) != 1)
        return -1;
    X509_STORE_CTX_set_verify_cb(context, record_failure);
    X509* leaf = X509_STORE_CTX_get0_cert(context);
    const bool revocation = findings.revocation != RevocationCheck::Off && leaf;
    // The CRLs at the leaf's distribution points join those of the store;
    // the stack (and the references it holds) outlives the check.
    CrlStackHandle fetched(sk_X509_CRL_new_null(), [](STACK_OF(X509_CRL)* s) { sk_X509_CRL_pop_free(s, X509_CRL_free); });
    if (revocation) {
        X509_STORE_CTX_set_flags(context, X509_V_FLAG_CRL_CHECK);
        std::vector<std::shared_ptr<X509_CRL>> crls = fetch_distribution_point_crls(leaf);
        if (fetched && !crls.empty()) {
            for (const auto& crl : crls) {
                X509_CRL_up_ref(crl.get());
                sk_X509_CRL_push(fetched.get(), crl.get());
            }
            // The store's own CRLs are looked up as well: the context's
            // list only adds to them.
            X509_STORE_CTX_set0_crls(context, fetched.get());
        }
    }
    int result = X509_verify_cert(context);
    if (revocation && result >= 0)
        finish_revocation(context, leaf, findings);
    X509_STORE_CTX_set_ex_data(context, findings_index(), nullptr);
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

}  // namespace kovplatform::detail
