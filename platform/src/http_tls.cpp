/*
 * Builds the TLS context of one HTTP exchange and records what its handshake shows.
 * configure_tls_context installs the trust store, the host name to match and two callbacks: one
 * judges the server's chain, the other answers a request for a client certificate. Both write into
 * the same TlsExchange, which the context points to without owning, so the exchange and its filter
 * must outlive the handshake. transport() and refused_text() read those records afterwards.
 */
#include "http_tls.h"

#include "kovplatform/cert_store.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <ctime>
#include <mutex>

namespace kovplatform::detail {
namespace {

constexpr size_t kMaxCaNames = 64;

// Each call of SSL_CTX_get_ex_new_index hands out a new index, so it runs once per process: the
// code that stores the exchange and the callback that fetches it must use the same one.
int exchange_index() {
    static int index = -1;
    static std::once_flag once;
    std::call_once(once, [] { index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
    return index;
}

// The buffer holds the larger of the two results, 16 bytes for IPv6. A bracketed "[::1]" is not
// recognised, so the host must come without brackets.
bool is_ip_address(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Names the way the request goes, as far as its revocation fetches care.
std::string route_key(const HttpClientFilter& filter) {
    if (!filter.proxy)
        return std::string();
    // Proxy "p", port 8080 and no_proxy "local" give "p:8080 except local"; a direct route gives
    // an empty key.
    return filter.proxy->host + ":" + std::to_string(filter.proxy->port) + " except " + filter.no_proxy;
}

// The app verification callback: the whole chain check, every failure
// recorded, then the decision by the ignorable set.
int verify_server(X509_STORE_CTX* context, void* argument) {
    auto* exchange = static_cast<TlsExchange*>(argument);
    exchange->server_checked = true;
    if (X509* leaf = X509_STORE_CTX_get0_cert(context)) {
        // With a null pointer, i2d_X509 allocates the buffer itself, which must then go back
        // through OPENSSL_free. The exchange keeps its own copy of the DER bytes.
        unsigned char* der = nullptr;
        int length = i2d_X509(leaf, &der);
        if (length > 0) {
            exchange->server_certificate.assign(reinterpret_cast<char*>(der), static_cast<size_t>(length));
            OPENSSL_free(der);
        }
    }
    VerificationFindings& findings = exchange->findings;
    const HttpClientFilter& filter = *exchange->filter;
    findings.revocation = filter.revocation;
    RevocationFetchPolicy fetch;
    fetch.route = exchange->revocation_route;
    fetch.route_key = route_key(filter);
    fetch.cancelled = exchange->cancelled;
    // Revocation fetches run inside the handshake, so they may not take longer than the request's
    // own receive timeout; the shorter of the two limits holds.
    fetch.time_budget = std::min(fetch.time_budget, filter.receive_timeout);
    int result = verify_collecting(context, findings, fetch);
    // server_refused stays false on this path, so a cancelled request does not count as a refused
    // certificate.
    if (findings.revocation_cancelled) {
        // The request was cancelled: the handshake ends without a verdict.
        X509_STORE_CTX_set_error(context, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    // A failure that recorded no condition would look like a clean chain to the test below and be
    // accepted, so it is given one.
    if (result <= 0 && findings.conditions.empty())
        findings.conditions.add(CertCondition::Other);
    const std::optional<std::string>& pinned = filter.pinned_server_certificate;
    // The pin matters only once conditions were found: it limits the ignorable set to one exact
    // certificate, compared by its DER bytes.
    bool not_pinned = !findings.conditions.empty() && pinned && *pinned != exchange->server_certificate;
    // Every condition must be ignorable. With RevocationFailure and Other found and only
    // RevocationFailure ignorable, Other remains and the server is refused.
    if (not_pinned || !findings.conditions.without(filter.ignorable_server_certificate_errors).empty()) {
        exchange->server_refused = true;
        // A first_error of 0 equals X509_V_OK and would report success for a refused chain, hence
        // the substitute.
        X509_STORE_CTX_set_error(context, findings.first_error ? findings.first_error : X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    // Ignored findings may have left an error here, which OpenSSL would pass on as the
    // connection's verify result.
    X509_STORE_CTX_set_error(context, X509_V_OK);
    return 1;
}

// A certificate that lists no usages is unrestricted. Otherwise the list must hold the OID for TLS
// client authentication or the one for any usage.
bool fit_for_client_auth(const Certificate& certificate) {
    auto usages = certificate.enhanced_key_usages();
    if (!usages)
        return true;
    for (const std::string& oid : *usages)
        if (oid == "1.3.6.1.5.5.7.3.2" || oid == "2.5.29.37.0")
            return true;
    return false;
}

bool issued_by_one_of(const Certificate& certificate, const STACK_OF(X509_NAME) * names) {
    for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
        const X509_NAME* name = sk_X509_NAME_value(names, i);
        if (X509_NAME_cmp(X509_get_issuer_name(certificate.x509()), name) == 0)
            return true;
        for (const auto& c : certificate.chain())
            if (X509_NAME_cmp(X509_get_issuer_name(c.get()), name) == 0 ||
                X509_NAME_cmp(X509_get_subject_name(c.get()), name) == 0)
                return true;
    }
    return false;
}

// The first matching certificate that is in date and fit for client authentication wins; failing
// that, the first match with a private key is returned even if it is expired or unfit. Without CA
// names there is nothing to select by, so none is chosen.
std::optional<Certificate> choose_from_store(const STACK_OF(X509_NAME) * names) {
    if (!names || sk_X509_NAME_num(names) == 0)
        return std::nullopt;
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    std::optional<Certificate> fallback;
    for (Certificate& certificate : CertStore::my().enumerate()) {
        if (!certificate.has_private_key() || !issued_by_one_of(certificate, names))
            continue;
        bool current = certificate.not_before() <= now && now <= certificate.not_after();
        if (current && fit_for_client_auth(certificate))
            return certificate;
        if (!fallback)
            fallback = certificate;
    }
    return fallback;
}

// The client-certificate callback: runs when the server asks for one.
int present_client_certificate(SSL* ssl, X509** x509, EVP_PKEY** key) {
    auto* exchange = static_cast<TlsExchange*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), exchange_index()));
    if (!exchange)
        return 0;
    // An exception must not unwind through OpenSSL's C frames, so a failure here becomes the
    // answer "no certificate".
    try {
        exchange->client_certificate_requested = true;
        const STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(ssl);
        // The cap bounds only the recorded text names; choose_from_store still searches the
        // server's full list.
        for (int i = 0; names && i < sk_X509_NAME_num(names) && exchange->client_ca_names.size() < kMaxCaNames; ++i) {
            char text[1024] = {};
            X509_NAME_oneline(sk_X509_NAME_value(names, i), text, sizeof text);
            exchange->client_ca_names.emplace_back(text);
        }
        std::optional<Certificate> chosen;
        const HttpClientFilter& filter = *exchange->filter;
        if (filter.client_certificate_choice == ClientCertificateChoice::Given)
            chosen = filter.client_certificate;
        else if (filter.client_certificate_choice == ClientCertificateChoice::ByServerCaNames)
            chosen = choose_from_store(names);
        else if (filter.client_certificate_choice == ClientCertificateChoice::Chooser &&
                 filter.client_certificate_chooser)
            chosen = filter.client_certificate_chooser(exchange->client_ca_names);
        // Without the private key the handshake could not be signed. Returning 0 goes on without a
        // client certificate and leaves the decision to the server.
        if (!chosen || !chosen->has_private_key())
            return 0;
        // Chain certificates of an earlier choice must not be sent with this one. The add1 call
        // takes its own reference, so the chain may go away with chosen.
        SSL_clear_chain_certs(ssl);
        for (const auto& c : chosen->chain())
            SSL_add1_chain_cert(ssl, c.get());
        // OpenSSL takes over one reference to each returned object, while chosen drops its own on
        // return; without the extra references both would be released once too often.
        X509_up_ref(chosen->x509());
        EVP_PKEY_up_ref(chosen->private_key());
        *x509 = chosen->x509();
        *key = chosen->private_key();
        exchange->client_certificate_thumbprint = chosen->thumbprint();
        return 1;
    } catch (const std::exception&) {
        // Errors left in the thread's queue could be mistaken for the failure of a later TLS call.
        ERR_clear_error();
        return 0;
    }
}

}  // namespace

TransportInformation TlsExchange::transport() const {
    TransportInformation out;
    out.server_certificate = server_certificate;
    out.server_certificate_errors = findings.conditions;
    // Conditions without a refusal were all ignorable, so the handshake was allowed to go on
    // despite them.
    out.server_certificate_error_severity = findings.conditions.empty() ? CertErrorSeverity::None
                                            : server_refused           ? CertErrorSeverity::Fatal
                                                                       : CertErrorSeverity::Ignorable;
    out.client_certificate_requested = client_certificate_requested;
    out.client_ca_names = client_ca_names;
    out.client_certificate_thumbprint = client_certificate_thumbprint;
    return out;
}

// A revocation failure without recorded details falls back to the condition's name; an empty set
// gives an empty string.
std::string TlsExchange::refused_text(const CertConditionSet& refused) const {
    std::string text;
    for (CertCondition condition : refused.values()) {
        if (!text.empty())
            text += ", ";
        if (condition == CertCondition::RevocationFailure && !findings.revocation_failure.empty())
            text += findings.revocation_failure;
        else
            text += cert_condition_name(condition);
    }
    return text;
}

int configure_tls_context(void*, void* ssl_context, void* argument) {
    auto* context = static_cast<SSL_CTX*>(ssl_context);
    auto* exchange = static_cast<TlsExchange*>(argument);
    try {
        X509StoreHandle store = make_trust_store();
        for (const Certificate& root : exchange->filter->trusted_roots)
            add_trusted_root(store.get(), root.x509());
        // The context takes ownership of the store, hence release(); the roots are added before
        // that.
        SSL_CTX_set_cert_store(context, store.release());

        X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
        // An address must match an IP entry of the certificate and a name a DNS entry, so the two
        // need different setters.
        int named = is_ip_address(exchange->host) ? X509_VERIFY_PARAM_set1_ip_asc(param, exchange->host.c_str())
                                                  : X509_VERIFY_PARAM_set1_host(param, exchange->host.c_str(), 0);
        // OpenSSL takes an empty name as "no name check" and reports success, so an empty host has
        // to be rejected explicitly.
        if (named != 1 || exchange->host.empty())
            throw PlatformError(kErrorInvalidArg, "host name cannot be checked");
        // A wildcard must fill its whole label: "*.example.com" can match, "w*.example.com"
        // cannot.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);

        if (SSL_CTX_set_ex_data(context, exchange_index(), exchange) != 1)
            throw PlatformError(kErrorOutOfMemory, "TLS context: out of memory");
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        // Replaces OpenSSL's own chain verification entirely, so verify_server alone decides on
        // the certificate.
        SSL_CTX_set_cert_verify_callback(context, verify_server, exchange);
        SSL_CTX_set_client_cert_cb(context, present_client_certificate);
        // A resumed session brings no server certificate and would skip verify_server, leaving the
        // exchange without findings.
        SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    } catch (const std::exception& e) {
        // libcurl only sees the general error code below; the actual reason is kept here for the
        // caller.
        exchange->setup_error = e.what();
        ERR_clear_error();
        return CURLE_SSL_CERTPROBLEM;
    }
    return CURLE_OK;
}

}  // namespace kovplatform::detail
