#include "cert_verification.h"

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
    if (error == X509_V_ERR_UNABLE_TO_GET_CRL && findings->ignore_missing_crl)
        return 1;
    findings->conditions.add(classify_x509_error(error));
    if (findings->first_error == 0)
        findings->first_error = error;
    return 1;
}

}  // namespace

int verify_collecting(X509_STORE_CTX* context, VerificationFindings& findings) {
    if (findings_index() < 0 || X509_STORE_CTX_set_ex_data(context, findings_index(), &findings) != 1)
        return -1;
    X509_STORE_CTX_set_verify_cb(context, record_failure);
    int result = X509_verify_cert(context);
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
