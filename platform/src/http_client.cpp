#include "kovplatform/http_client.h"
#include "kovplatform/secret_text.h"

#include "curl_handles.h"
#include "http_tls.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include "kovplatform/ascii_text.h"

namespace kovplatform {
namespace {

using detail::TlsExchange;

constexpr size_t kMaxHeaderBytes = 256 * 1024;

using Easy = detail::CurlEasyHandle;
using Multi = detail::CurlMultiHandle;
using Slist = detail::CurlSlistHandle;
using Url = detail::CurlUrlHandle;

void global_init() {
    static std::once_flag once;
    static bool usable = false;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            return;
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        usable = info && info->ssl_version && std::strncmp(info->ssl_version, "OpenSSL", 7) == 0;
    });
    if (!usable)
        throw PlatformError(kErrorNotSupported, "HTTP client: libcurl with OpenSSL is not available");
}

[[noreturn]] void invalid_request(const std::string& why) {
    throw PlatformError(kErrorInvalidArg, "HTTP request: " + why);
}

bool is_token(std::string_view name) {
    if (name.empty())
        return false;
    for (unsigned char c : name)
        if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c))
            return false;
    return true;
}

bool is_field_value(std::string_view value) {
    for (unsigned char c : value)
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    return true;
}

// The scheme and the host (IPv6 without brackets) of the URI.
void parse_uri(const std::string& uri, std::string& scheme, std::string& host) {
    Url url(curl_url());
    if (!url)
        throw PlatformError(kErrorOutOfMemory, "HTTP request: out of memory");
    if (curl_url_set(url.get(), CURLUPART_URL, uri.c_str(), 0) != CURLUE_OK)
        invalid_request("the URI is not an absolute http or https URI");
    char* part = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK)
        invalid_request("the URI has no scheme");
    scheme = part;
    curl_free(part);
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https")
        invalid_request("only http and https URIs are sent");
    if (curl_url_get(url.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK)
        invalid_request("the URI has no host");
    host = part;
    curl_free(part);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (size_t zone = host.find('%'); zone != std::string::npos)
        host.resize(zone);
}

// What the transfer callbacks gather.
struct Answer {
    size_t max_body = 0;
    std::string body;
    std::vector<HttpHeader> headers;
    size_t header_bytes = 0;
    bool body_too_large = false;
    bool headers_too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* answer = static_cast<Answer*>(user);
    size_t bytes = size * count;
    if (bytes > answer->max_body - answer->body.size()) {
        answer->body_too_large = true;
        return 0;
    }
    answer->body.append(data, bytes);
    return bytes;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* answer = static_cast<Answer*>(user);
    size_t bytes = size * count;
    answer->header_bytes += bytes;
    if (answer->header_bytes > kMaxHeaderBytes) {
        answer->headers_too_large = true;
        return 0;
    }
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {  // a new answer (after 1xx, a proxy's CONNECT or a redirect)
        answer->headers.clear();
        return bytes;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return bytes;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    answer->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    return bytes;
}

void set_option(CURL* easy, CURLoption option, long value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK)
        throw PlatformError(kErrorFail, "HTTP client: libcurl refused an option");
}
void set_option(CURL* easy, CURLoption option, const char* value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK)
        throw PlatformError(kErrorFail, "HTTP client: libcurl refused an option");
}

// libcurl refused a header line of the answer as too long (it takes 100
// kB; older versions report that as out of memory, once the answer's
// first lines arrived): the answer is too large, not a failure of the
// machine or of the network.
bool header_line_refused(CURLcode result, size_t header_bytes) {
#if LIBCURL_VERSION_NUM >= 0x080600
    if (result == CURLE_TOO_LARGE)
        return true;
#endif
    return result == CURLE_OUT_OF_MEMORY && header_bytes > 0;
}

uint32_t code_for_curl(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return kHttpErrorNameNotResolved;
    case CURLE_COULDNT_CONNECT: return kHttpErrorCannotConnect;
    case CURLE_OPERATION_TIMEDOUT: return kHttpErrorTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CLIENTCERT: return kHttpErrorSecureChannel;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return kHttpErrorConnectionAborted;
    case CURLE_FILESIZE_EXCEEDED: return kHttpErrorResponseTooLarge;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS: return kHttpErrorInvalidResponse;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return kErrorInvalidArg;
    case CURLE_OUT_OF_MEMORY: return kErrorOutOfMemory;
    default: return kErrorFail;
    }
}

}  // namespace

uint32_t http_error_for_condition(CertCondition condition) {
    switch (condition) {
    case CertCondition::Untrusted: return kHttpErrorCertAuthorityInvalid;
    case CertCondition::InvalidName: return kHttpErrorCertNameInvalid;
    case CertCondition::Expired: return kHttpErrorCertDateInvalid;
    case CertCondition::Revoked: return kHttpErrorCertRevoked;
    case CertCondition::RevocationFailure: return kHttpErrorCertRevocationFailed;
    case CertCondition::WrongUsage:
    case CertCondition::Other: return kHttpErrorCertErrors;
    }
    return kHttpErrorCertErrors;
}

HttpProxy::HttpProxy(std::string host_, uint16_t port_, std::string user_, std::string password_)
    : host(std::move(host_)), port(port_), user(std::move(user_)) {
    kov_move_text(password, password_);
}

HttpProxy::HttpProxy(HttpProxy&& other) noexcept
    : host(std::move(other.host)), port(other.port), user(std::move(other.user)) {
    kov_move_text(password, other.password);
}

HttpProxy& HttpProxy::operator=(const HttpProxy& other) {
    if (this != &other) {
        host = other.host;
        port = other.port;
        user = other.user;
        kov_assign_text(password, other.password);
    }
    return *this;
}

HttpProxy& HttpProxy::operator=(HttpProxy&& other) noexcept {
    if (this != &other) {
        host = std::move(other.host);
        port = other.port;
        user = std::move(other.user);
        kov_move_text(password, other.password);
    }
    return *this;
}

HttpProxy::~HttpProxy() {
    kov_wipe_text(password);
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const HttpHeader& h : headers)
        if (equal_nocase(h.name, name))
            return h.value;
    return std::nullopt;
}

struct HttpClient::State {
    HttpClientFilter filter;
    std::atomic<bool> cancelled{false};
    std::mutex lock;
    std::set<CURLM*> active;
};

HttpClient::HttpClient(HttpClientFilter filter) : state_(std::make_unique<State>()) {
    state_->filter = std::move(filter);
}

HttpClient::~HttpClient() = default;

const HttpClientFilter& HttpClient::filter() const { return state_->filter; }

void HttpClient::cancel() {
    std::lock_guard guard(state_->lock);
    state_->cancelled = true;
    for (CURLM* multi : state_->active)
        curl_multi_wakeup(multi);
}

namespace {

// Where a request goes, once it is known to be sendable as given.
struct Target {
    std::string scheme;
    std::string host;
};

// A request that carries a body, cookies or credentials.
bool carries_secrets(const HttpRequest& request) {
    if (request.method != HttpMethod::Get || !request.body.empty())
        return true;
    for (const HttpHeader& h : request.headers)
        if (equal_nocase(h.name, "Cookie") || equal_nocase(h.name, "Authorization"))
            return true;
    return false;
}

// Refuses what cannot be sent as given (kErrorInvalidArg).
Target check_request(const HttpRequest& request, const HttpClientFilter& filter) {
    Target target;
    parse_uri(request.uri, target.scheme, target.host);
    if (carries_secrets(request) && target.scheme != "https")
        invalid_request("a request with a body or credentials is sent over https only");
    if (request.method == HttpMethod::Get && !request.body.empty())
        invalid_request("a GET request has no body");
    for (const HttpHeader& h : request.headers)
        if (!is_token(h.name) || !is_field_value(h.value))
            invalid_request("a header name or value is malformed");
    if (!is_field_value(request.content_type))
        invalid_request("the content type is malformed");
    if (filter.client_certificate_choice == ClientCertificateChoice::Given &&
        (!filter.client_certificate || !filter.client_certificate->has_private_key()))
        invalid_request("the given client certificate has no private key");
    if (filter.proxy && (filter.proxy->host.empty() || filter.proxy->port == 0 || !is_field_value(filter.proxy->host)))
        invalid_request("the proxy needs a host and a port");
    if (!is_field_value(filter.no_proxy))
        invalid_request("the no-proxy list holds control characters");
    return target;
}

Slist request_headers(const HttpRequest& request) {
    Slist headers;
    auto add_header = [&](const std::string& line) {
        curl_slist* list = curl_slist_append(headers.get(), line.c_str());
        if (!list)
            throw PlatformError(kErrorOutOfMemory, "HTTP request: out of memory");
        (void)headers.release();
        headers.reset(list);
    };
    add_header("Expect:");
    if (request.method != HttpMethod::Get)
        add_header(request.content_type.empty() ? "Content-Type:" : "Content-Type: " + request.content_type);
    for (const HttpHeader& h : request.headers)
        add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    return headers;
}

// What one transfer needs to live as long as its handles.
struct Transfer {
    TlsExchange exchange;  // first: the TLS context refers to it until the handles are gone
    Answer answer;
    char error_text[CURL_ERROR_SIZE] = {};
    Slist headers;
    Slist connect_to;
};

void set_proxy(CURL* e, const std::optional<HttpProxy>& proxy, const std::string& no_proxy) {
    if (!proxy) {
        set_option(e, CURLOPT_PROXY, "");  // never a proxy from the environment
        return;
    }
    // Always set, so that no list comes from the environment either.
    set_option(e, CURLOPT_NOPROXY, no_proxy.c_str());
    std::string proxy_host = proxy->host.find(':') != std::string::npos ? "[" + proxy->host + "]" : proxy->host;
    std::string proxy_url = "http://" + proxy_host + ":" + std::to_string(proxy->port);
    set_option(e, CURLOPT_PROXY, proxy_url.c_str());
    set_option(e, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    if (!proxy->user.empty()) {
        // Basic only, and only once the proxy asks for it (407): the
        // "only" flag keeps libcurl from sending the credentials with the
        // first request to a proxy that may never want them.
        set_option(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_ONLY));
        set_option(e, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
        set_option(e, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
    }
}

// A Kerberos ticket goes only to a server whose certificate is verified:
// over https, with every certificate condition refusing the connection (none
// ignorable, or an empty pin, which lets none pass).
bool negotiates(const HttpRequest& request, const HttpClientFilter& filter) {
    std::string scheme;
    std::string host;
    parse_uri(request.uri, scheme, host);
    const bool verified_only = filter.ignorable_server_certificate_errors.empty() ||
                               (filter.pinned_server_certificate && filter.pinned_server_certificate->empty());
    return filter.negotiate && scheme == "https" && verified_only;
}

void configure(CURL* e, const HttpRequest& request, const HttpClientFilter& filter, Transfer& transfer) {
    set_option(e, CURLOPT_URL, request.uri.c_str());
    set_option(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never takes a body or credentials to plain http.
    set_option(e, CURLOPT_REDIR_PROTOCOLS_STR, carries_secrets(request) ? "https" : "http,https");
    set_option(e, CURLOPT_NOSIGNAL, 1L);
    // A name resolution still running when the request ends (cancelled or
    // timed out) is left to its thread: without this the end of the request
    // waits for the resolver, up to the system resolver's own time-out.
    set_option(e, CURLOPT_QUICK_EXIT, 1L);
    set_option(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set_option(e, CURLOPT_ERRORBUFFER, transfer.error_text);
    set_option(e, CURLOPT_FOLLOWLOCATION, filter.follow_redirects ? 1L : 0L);
    set_option(e, CURLOPT_MAXREDIRS, 10L);
    set_option(e, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, static_cast<long>(filter.connect_timeout.count())));
    set_option(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(filter.max_response_bytes));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, transfer.headers.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer.answer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer.answer);
    if (request.method != HttpMethod::Get) {
        set_option(e, CURLOPT_POST, 1L);
        // The request's own body, which outlives the transfer: a copy in
        // libcurl would go back to the heap unwiped, and a login's body
        // carries the password.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
        if (request.method == HttpMethod::Put)
            set_option(e, CURLOPT_CUSTOMREQUEST, "PUT");
    }
    // The server certificate is checked by our own callbacks, host name
    // included; libcurl's checks would stop at the first condition.
    set_option(e, CURLOPT_SSL_VERIFYPEER, 0L);
    set_option(e, CURLOPT_SSL_VERIFYHOST, 0L);
    set_option(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    set_option(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, detail::configure_tls_context);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &transfer.exchange);
    set_proxy(e, filter.proxy, filter.no_proxy);
    if (negotiates(request, filter)) {
        // An empty user and password: the ticket of the credential cache.
        set_option(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_NEGOTIATE));
        set_option(e, CURLOPT_USERPWD, ":");
        set_option(e, CURLOPT_GSSAPI_DELEGATION, static_cast<long>(CURLGSSAPI_DELEGATION_NONE));
    }
    if (!filter.connect_address.empty()) {
        // Any host and port of the URL go to the address, on the same port.
        std::string address = filter.connect_address;
        if (address.find(':') != std::string::npos && address.front() != '[')
            address = "[" + address + "]";
        transfer.connect_to.reset(curl_slist_append(nullptr, ("::" + address + ":").c_str()));
        curl_easy_setopt(e, CURLOPT_CONNECT_TO, transfer.connect_to.get());
    }
}

enum class Stop { Done, Cancelled, TimedOut, Failed };

// Drives the transfer until it ends, the client is cancelled or the receive
// time-out passes.
Stop run_transfer(CURLM* multi, const std::atomic<bool>& cancelled, std::chrono::milliseconds receive_timeout) {
    auto deadline = std::chrono::steady_clock::now() + receive_timeout;
    for (;;) {
        if (cancelled)
            return Stop::Cancelled;
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK)
            return Stop::Failed;
        // A transfer that ended while cancelled ended because of the cancel
        // (a handshake stops when its revocation fetch is cancelled).
        if (running == 0)
            return cancelled ? Stop::Cancelled : Stop::Done;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return Stop::TimedOut;
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(left.count(), 1000)), nullptr);
    }
}

CURLcode transfer_result(CURLM* multi, CURL* e) {
    CURLcode result = CURLE_OK;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left))
        if (message->msg == CURLMSG_DONE && message->easy_handle == e)
            result = message->data.result;
    return result;
}

[[noreturn]] void throw_stopped(Stop stop, const HttpClientFilter& filter, const TransportInformation& transport) {
    switch (stop) {
    case Stop::Cancelled:
        throw HttpError(kHttpErrorCancelled, "the request was cancelled", transport);
    case Stop::TimedOut:
        throw HttpError(kHttpErrorCancelled,
                        "no complete answer within the receive time-out of " +
                            std::to_string(filter.receive_timeout.count()) + " ms; the request was cancelled",
                        transport);
    default:
        throw HttpError(kErrorFail, "HTTP client: libcurl failed to run the request", transport);
    }
}

// The failure of a transfer that libcurl ended with an error.
[[noreturn]] void throw_failed(CURLcode result, long os_errno, bool name_resolved, const Transfer& transfer,
                               const HttpClientFilter& filter, const TransportInformation& transport) {
    const TlsExchange& exchange = transfer.exchange;
    if (exchange.server_refused) {
        CertConditionSet refused = exchange.findings.conditions.without(filter.ignorable_server_certificate_errors);
        if (refused.empty())  // ignorable, but not the pinned certificate
            refused = exchange.findings.conditions;
        throw HttpError(http_error_for_condition(refused.values().front()),
                        "server certificate refused: " + exchange.refused_text(refused), transport);
    }
    if (!exchange.setup_error.empty())
        throw HttpError(kHttpErrorSecureChannel, "TLS set-up failed: " + exchange.setup_error, transport);
    if (transfer.answer.body_too_large || result == CURLE_FILESIZE_EXCEEDED)
        throw HttpError(kHttpErrorResponseTooLarge,
                        "the answer is larger than " + std::to_string(filter.max_response_bytes) + " bytes",
                        transport);
    if (transfer.answer.headers_too_large)
        throw HttpError(kHttpErrorInvalidResponse, "the answer's headers are too large", transport);
    if (header_line_refused(result, transfer.answer.header_bytes))
        throw HttpError(kHttpErrorResponseTooLarge, "a header of the answer is larger than the client reads",
                        transport);
    uint32_t code = code_for_curl(result);
    // A time-out before the server's name had an address: the name server
    // never answered (with a proxy, the name was the proxy's).
    if (code == kHttpErrorTimeout && !name_resolved && !filter.proxy)
        code = kHttpErrorNameResolutionTimeout;
    // A connect that found no route is not a refusal.
    if (code == kHttpErrorCannotConnect && (os_errno == ENETUNREACH || os_errno == EHOSTUNREACH))
        code = kHttpErrorNetworkUnreachable;
    // A server that refuses the client certificate (or its absence) ends
    // the connection with an alert after its request for one.
    if (exchange.client_certificate_requested && code == kHttpErrorConnectionAborted)
        code = kHttpErrorSecureChannel;
    std::string text = transfer.error_text[0] ? transfer.error_text : curl_easy_strerror(result);
    throw HttpError(code, text, transport);
}

}  // namespace

HttpResponse HttpClient::send(const HttpRequest& request) {
    global_init();
    const HttpClientFilter& filter = state_->filter;
    Target target = check_request(request, filter);

    Transfer transfer;
    transfer.exchange.filter = &filter;
    transfer.exchange.host = target.host;
    // The revocation fetches in the handshake go through the request's proxy
    // and end with its cancel.
    transfer.exchange.cancelled = &state_->cancelled;
    transfer.exchange.revocation_route = [&filter](CURL* fetch) { set_proxy(fetch, filter.proxy, filter.no_proxy); };
    transfer.answer.max_body = filter.max_response_bytes;
    transfer.headers = request_headers(request);

    Easy easy(curl_easy_init());
    Multi multi(curl_multi_init());
    if (!easy || !multi)
        throw PlatformError(kErrorOutOfMemory, "HTTP client: out of memory");
    CURL* e = easy.get();
    configure(e, request, filter, transfer);
    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK)
        throw PlatformError(kErrorFail, "HTTP client: libcurl refused the request");
    {
        std::lock_guard guard(state_->lock);
        state_->active.insert(multi.get());
    }
    Stop stop = run_transfer(multi.get(), state_->cancelled, filter.receive_timeout);
    {
        std::lock_guard guard(state_->lock);
        state_->active.erase(multi.get());
    }
    CURLcode result = stop == Stop::Done ? transfer_result(multi.get(), e) : CURLE_OK;
    curl_multi_remove_handle(multi.get(), e);
    ERR_clear_error();

    TransportInformation transport = transfer.exchange.transport();
    if (stop != Stop::Done)
        throw_stopped(stop, filter, transport);
    long connect_code = 0;
    curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    HttpResponse response;
    if (result != CURLE_OK && filter.proxy && connect_code >= 300) {
        response.status = static_cast<int>(connect_code);
        response.headers = std::move(transfer.answer.headers);
        response.from_proxy = true;
        response.transport = std::move(transport);
        return response;
    }
    if (result != CURLE_OK) {
        long os_errno = 0;
        curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
        // Stays 0 until the name resolution ends.
        curl_off_t name_lookup_us = 0;
        curl_easy_getinfo(e, CURLINFO_NAMELOOKUP_TIME_T, &name_lookup_us);
        throw_failed(result, os_errno, name_lookup_us > 0, transfer, filter, transport);
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    response.headers = std::move(transfer.answer.headers);
    response.body = std::move(transfer.answer.body);
    response.transport = std::move(transport);
    return response;
}

}  // namespace kovplatform
