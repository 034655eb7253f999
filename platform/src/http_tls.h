#pragma once
// The TLS side of one HTTP exchange: the OpenSSL context set-up that the
// HTTP client hands to libcurl (trust, host name, revocation, the server
// certificate conditions, the client certificate), and what it learned.
#include "cert_verification.h"
#include "kovplatform/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <functional>
#include <string>

namespace kovplatform::detail {

struct TlsExchange {
    const HttpClientFilter* filter = nullptr;
    std::string host;  // as in the URI, without IPv6 brackets
    // The request's cancel, and how its proxy is set on a handle: the
    // revocation fetches of the handshake end with the one and go the way
    // of the other.
    const std::atomic<bool>* cancelled = nullptr;
    std::function<void(CURL*)> revocation_route;

    // Filled during the handshake.
    bool server_checked = false;
    bool server_refused = false;
    std::string server_certificate;
    VerificationFindings findings;
    bool client_certificate_requested = false;
    std::vector<std::string> client_ca_names;
    std::string client_certificate_thumbprint;
    std::string setup_error;

    TransportInformation transport() const;
    // The refused conditions in words; a revocation failure says which
    // source did not answer.
    std::string refused_text(const CertConditionSet& refused) const;
};

// The libcurl SSL context callback (CURLOPT_SSL_CTX_FUNCTION); the user
// pointer is the TlsExchange.
int configure_tls_context(void* curl, void* ssl_context, void* exchange);

}  // namespace kovplatform::detail
