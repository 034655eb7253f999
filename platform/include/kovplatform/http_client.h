#pragma once
// The platform HTTP client: one request, one answer, over libcurl with
// OpenSSL. It checks the server certificate itself (chain against the system
// trust store plus the private "ROOT" store and the request's own trusted
// roots, the host name always, CRLs of "ROOT" for revocation) and reports
// each failure as a certificate condition; the caller names the conditions
// it is ready to ignore. It chooses the client certificate from the private
// "MY" store by the CA names the server asks for, or presents the one the
// caller names.
//
// Nothing of a request or an answer (cookies, passwords, bodies, proxy
// credentials) is logged or put into an error message.
#include "kovplatform/cert_conditions.h"
#include "kovplatform/certificate.h"
#include "kovplatform/platform_error.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovplatform {

// Error codes of the HTTP client (PlatformError::code()), in the form the
// transport code reads them.
inline constexpr uint32_t kHttpErrorTimeout = 0x80072EE2u;           // connect time-out
inline constexpr uint32_t kHttpErrorNameNotResolved = 0x80072EE7u;
// The connect time-out passed while the server's name was still being
// resolved: the name server did not answer.
inline constexpr uint32_t kHttpErrorNameResolutionTimeout = 0x80072AFAu;
inline constexpr uint32_t kHttpErrorCannotConnect = 0x80072EFDu;       // refused
inline constexpr uint32_t kHttpErrorNetworkUnreachable = 0x80072743u;  // no route to the server
inline constexpr uint32_t kHttpErrorConnectionAborted = 0x80072EFEu;  // closed or reset by the peer
inline constexpr uint32_t kHttpErrorInvalidResponse = 0x80072F78u;
inline constexpr uint32_t kHttpErrorSecureChannel = 0x80072F7Du;      // TLS failure other than the certificate
inline constexpr uint32_t kHttpErrorCertDateInvalid = 0x80072F05u;    // expired
inline constexpr uint32_t kHttpErrorCertNameInvalid = 0x80072F06u;    // invalid name
inline constexpr uint32_t kHttpErrorCertAuthorityInvalid = 0x80072F0Du;  // untrusted
inline constexpr uint32_t kHttpErrorCertErrors = 0x80072F17u;         // wrong usage, other
inline constexpr uint32_t kHttpErrorCertRevocationFailed = 0x80072F19u;
inline constexpr uint32_t kHttpErrorCertRevoked = 0x80072F8Au;
inline constexpr uint32_t kHttpErrorCancelled = 0x800704C7u;          // cancelled, or the receive time-out
inline constexpr uint32_t kHttpErrorResponseTooLarge = 0x8007007Au;

// The code a refused server certificate is reported with.
uint32_t http_error_for_condition(CertCondition condition);

enum class HttpMethod { Get, Post, Put };  // Put: the body as POST sends it, method PUT

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string uri;                  // "https://host:port/path?query" or "http://..."
    std::vector<HttpHeader> headers;  // sent as given, after the client's own
    std::string body;                 // POST and PUT only
    std::string content_type;         // of the body; none when empty
};

// An HTTP proxy; user and password give Basic authentication, sent only
// after the proxy asked for it (407), never with the first request.
struct HttpProxy {
    std::string host;
    uint16_t port = 0;
    std::string user;
    std::string password;

    HttpProxy() = default;
    HttpProxy(std::string host, uint16_t port, std::string user = {}, std::string password = {});
    // A move leaves no copy of the password in the source; an assignment
    // wipes the password held before.
    HttpProxy(const HttpProxy&) = default;
    HttpProxy(HttpProxy&& other) noexcept;
    HttpProxy& operator=(const HttpProxy& other);
    HttpProxy& operator=(HttpProxy&& other) noexcept;
    ~HttpProxy();  // wipes the password
};

// Revocation of the server certificate: the CRLs of "ROOT", the CRLs at the
// certificate's HTTP distribution points and its OCSP responder (fetched
// only where the certificate says, cached until their next update). They are
// checked, and fetched, only once the chain has verified; the fetches go
// through the request's proxy, ask at most four sources within eight
// seconds per handshake, and end with cancel(). Revoked is always refused;
// the modes differ in what an unanswered check means.
enum class RevocationCheck {
    Off,             // not checked
    IfCrlAvailable,  // soft fail: no answer passes
    WhereNamed,      // hard fail for a certificate that names a distribution
                     // point or responder: no answer is a revocation failure
    Required,        // every certificate needs an answer
};

// A revocation source that gave no answer is not asked again, by any
// request, until this is called: at the start of each connect, so that one
// connect waits for a silent source once.
void forget_unanswered_revocation_sources();

enum class ClientCertificateChoice {
    None,                 // never present one
    ByServerCaNames,      // a certificate of "MY" issued by one of the CAs the server names
    Given,                // HttpClientFilter::client_certificate (with its key)
    Chooser,              // HttpClientFilter::client_certificate_chooser decides
};

// Called on the sending thread, inside the handshake, when the server asks
// for a client certificate: the one-line CA names it sent (possibly none).
// The certificate to present (with its key), or nullopt for none.
using ClientCertificateChooser =
    std::function<std::optional<Certificate>(const std::vector<std::string>& ca_names)>;

// What the request runs under (the base protocol filter).
struct HttpClientFilter {
    // Server-certificate conditions that do not stop the request.
    CertConditionSet ignorable_server_certificate_errors;
    // CA certificates trusted as roots by this request alone, beside the
    // system's and the "ROOT" store's (the CAs a caller trusts for its own
    // servers and nowhere else).
    std::vector<Certificate> trusted_roots;
    // When set, the ignorable conditions are ignored only for this server
    // certificate (DER bytes); any other certificate with a condition is
    // refused. An empty text lets only certificates without conditions pass.
    std::optional<std::string> pinned_server_certificate;
    RevocationCheck revocation = RevocationCheck::IfCrlAvailable;
    ClientCertificateChoice client_certificate_choice = ClientCertificateChoice::ByServerCaNames;
    std::optional<Certificate> client_certificate;
    ClientCertificateChooser client_certificate_chooser;
    std::chrono::milliseconds connect_timeout{5000};
    // Bounds the whole exchange from its start; when it passes, the request is
    // cancelled (kHttpErrorCancelled).
    std::chrono::milliseconds receive_timeout{30000};
    // A direct connection when unset (proxy variables of the environment are
    // never used).
    std::optional<HttpProxy> proxy;
    // Hosts the proxy is not used for, in libcurl's form: names and
    // addresses separated by commas; a name also covers its subdomains, an
    // address with "/bits" a network. Empty: none.
    std::string no_proxy;
    // The largest answer body accepted; a larger one fails with
    // kHttpErrorResponseTooLarge.
    size_t max_response_bytes = 16u << 20;
    bool follow_redirects = false;
    // Empty: the connection goes to the URL's host. Else it goes to this
    // address (an IPv4 or IPv6 literal, brackets optional) while the URL's
    // host stays the name the server certificate is checked against.
    std::string connect_address;
    // Answers a server's "WWW-Authenticate: Negotiate" with a Kerberos
    // ticket from the user's credential cache (SPNEGO through GSS-API,
    // never delegated). Honoured only over https and only when no
    // certificate condition can pass (none ignorable, or an empty pin), so
    // the ticket reaches only a server whose certificate was verified.
    // Without a ticket the server's 401 is the answer.
    bool negotiate = false;
};

enum class CertErrorSeverity { None, Ignorable, Fatal };

// What the connection learned of the server and its certificate.
struct TransportInformation {
    std::string server_certificate;                 // DER of the server's certificate; empty over http
    CertConditionSet server_certificate_errors;     // every condition found, ignored ones included
    CertErrorSeverity server_certificate_error_severity = CertErrorSeverity::None;
    bool client_certificate_requested = false;
    std::vector<std::string> client_ca_names;       // one-line names the server sent with its request
    std::string client_certificate_thumbprint;      // of the certificate presented; empty when none
};

struct HttpResponse {
    int status = 0;
    std::vector<HttpHeader> headers;  // of the final answer, in order
    std::string body;
    // The status and headers came from the proxy, which refused the tunnel
    // (e.g. 407); the server was not reached.
    bool from_proxy = false;
    TransportInformation transport;

    bool is_success_status() const { return status >= 200 && status <= 299; }
    // The value of the first header of that name (any case).
    std::optional<std::string> header(std::string_view name) const;
};

// Every failure of a request: the code says what failed; the transport
// information tells the certificate conditions found so far.
class HttpError : public PlatformError {
public:
    HttpError(uint32_t code, const std::string& message, TransportInformation transport)
        : PlatformError(code, message), transport_(std::move(transport)) {}
    const TransportInformation& transport() const noexcept { return transport_; }
    bool server_certificate_refused() const noexcept {
        return transport_.server_certificate_error_severity == CertErrorSeverity::Fatal;
    }

private:
    TransportInformation transport_;
};

class HttpClient {
public:
    explicit HttpClient(HttpClientFilter filter = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const HttpClientFilter& filter() const;

    // Sends the request and waits for the whole answer. Every answer status
    // is returned (4xx and 5xx included); failures throw HttpError,
    // kErrorInvalidArg for a request that cannot be sent as given.
    // Several threads may send on one client at once.
    HttpResponse send(const HttpRequest& request);

    // From any thread: ends the sends in progress with kHttpErrorCancelled.
    // The client stays cancelled, like a cancellation token: later sends
    // fail the same way at once.
    void cancel();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kovplatform
