/*
 * Fetches revocation data over HTTP within the bounds of one certificate check. get and post both
 * lead to exchange, which checks the cancel, the remaining time and sources and the memory of
 * silent sources, sets up a curl handle and lets perform drive it. The deadline and the source
 * count belong to one RevocationFetch and cover its fetches together, while the silent sources are
 * shared by the whole process under a lock. A failed fetch gives nullopt; cancelled() and
 * unanswered_source() then tell why.
 */
#include "revocation_fetch.h"

#include "curl_handles.h"
#include "kovplatform/http_client.h"
#include "kovplatform/printable_text.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

namespace kovplatform {
namespace detail {
namespace {

// How often a fetch looks at the request's cancel: the cancel wakes only
// the request's own transfer, not the fetch inside its handshake.
constexpr std::chrono::milliseconds kCancelCheckInterval{50};
// Sources remembered as silent, at most (a long run without a connect start
// forgets them all rather than grow).
constexpr size_t kMaxSilentSources = 256;

// Shared by the RevocationFetch objects of all threads; keys may be touched only with lock held.
struct SilentSources {
    std::mutex lock;
    std::set<std::string> keys;  // route key, a line break, URL
};
// Built on first use, which the language makes safe between threads.
SilentSources& silent_sources() {
    static SilentSources instance;
    return instance;
}

struct Sink {
    std::string body;
    size_t max_bytes = 0;
};

// Called by libcurl for each piece of the body; a return value other than the number of bytes
// offered aborts the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t bytes = size * count;
    // The body never exceeds max_bytes, so the subtraction cannot wrap. With 100 allowed and 90
    // held, a piece of 20 is more than the 10 left and is refused.
    if (bytes > sink->max_bytes - sink->body.size())
        return 0;  // larger than allowed: the transfer fails
    sink->body.append(data, bytes);
    return bytes;
}

// "host:port" of an http URL, for messages; the URL itself when it cannot
// be read.
std::string source_of(const std::string& url) {
    CurlUrlHandle parsed(curl_url());
    std::string source = url;
    char* host = nullptr;
    char* port = nullptr;
    // CURLU_DEFAULT_PORT fills in the scheme's port, so an http URL without one shows 80.
    if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        source = std::string(host) + ":" + port;
    // Freed on each path, as the host may have been returned although the port was not; curl_free
    // accepts null.
    curl_free(host);
    curl_free(port);
    return printable_text(source, 256);
}

std::string silent_key(const std::string& route_key, const std::string& url) { return route_key + "\n" + url; }

bool is_silent(const std::string& key) {
    std::lock_guard guard(silent_sources().lock);
    return silent_sources().keys.count(key) != 0;
}

void remember_silent(const std::string& key) {
    std::lock_guard guard(silent_sources().lock);
    // The whole set is dropped at 256 entries, which costs no more than asking those sources
    // again.
    if (silent_sources().keys.size() >= kMaxSilentSources)
        silent_sources().keys.clear();
    silent_sources().keys.insert(key);
}

}  // namespace

// The time starts running here, not at the first fetch. policy_ is declared before the other two
// members and so is ready when they read it.
RevocationFetch::RevocationFetch(RevocationFetchPolicy policy)
    : policy_(std::move(policy)),
      deadline_(std::chrono::steady_clock::now() + policy_.time_budget),
      sources_left_(policy_.max_sources) {}

std::optional<std::string> RevocationFetch::get(const std::string& url, size_t max_bytes) {
    return exchange(url, nullptr, nullptr, max_bytes);
}

std::optional<std::string> RevocationFetch::post(const std::string& url, const std::string& body,
                                                 const char* content_type, size_t max_bytes) {
    return exchange(url, &body, content_type, max_bytes);
}

// Remembered for later checks on the same route as well, not just for this one.
void RevocationFetch::note_unusable(const std::string& url) {
    remember_silent(silent_key(policy_.route_key, url));
    note_unanswered(url);
}

bool RevocationFetch::request_cancelled() const { return policy_.cancelled && policy_.cancelled->load(); }

void RevocationFetch::note_unanswered(const std::string& url) {
    // The first source is kept; later ones do not replace it.
    if (unanswered_.empty())
        unanswered_ = source_of(url);
}

std::optional<std::string> RevocationFetch::exchange(const std::string& url, const std::string* body,
                                                     const char* content_type, size_t max_bytes) {
    // A cancel sticks: later calls end here too, without blaming a source.
    if (cancelled_ || request_cancelled()) {
        cancelled_ = true;
        return std::nullopt;
    }
    const std::string key = silent_key(policy_.route_key, url);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    // A source left out by the bounds is named as unanswered but not remembered as silent, since
    // it was not asked.
    if (sources_left_ == 0 || left.count() <= 0 || is_silent(key)) {
        note_unanswered(url);
        return std::nullopt;
    }
    // Counted before the outcome is known, so failures use up the allowance too; sources skipped
    // above do not.
    --sources_left_;

    CurlEasyHandle curl(curl_easy_init());
    if (!curl) {
        note_unanswered(url);
        return std::nullopt;
    }
    Sink sink;
    sink.max_bytes = max_bytes;
    CurlSlistHandle headers;
    CURL* e = curl.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
    // A redirect therefore ends as a status other than 200 and counts as unusable.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // A name resolution still running when the fetch ends is left to its
    // thread instead of holding up the cancel.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    // With 8000 ms in all and 7000 spent, the connect limit is min(3000, 1000) = 1000 ms. The
    // floor of 1 matters because libcurl takes 0 as its own default.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, std::min(policy_.connect_timeout, left).count())));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    if (body) {
        headers.reset(curl_slist_append(nullptr, (std::string("Content-Type: ") + content_type).c_str()));
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
        // libcurl does not copy this data, so body and headers must live until perform returns.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    try {
        if (policy_.route)
            policy_.route(e);
        else
            curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy from the environment
    } catch (const PlatformError&) {
        // The route failed, not the source, so it is not remembered as silent.
        note_unanswered(url);
        return std::nullopt;
    }
    const bool completed = perform(e);
    // Comes before the status check, or a source would be remembered as silent merely because the
    // user cancelled.
    if (cancelled_)
        return std::nullopt;
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (!completed || status != 200) {
        note_unusable(url);
        return std::nullopt;
    }
    return std::move(sink.body);
}

// Runs the transfer until it ends, the request is cancelled or the check's
// time is up; whether it ended without an error.
bool RevocationFetch::perform(CURL* curl) {
    // The multi interface returns control between steps, which lets the loop look at the cancel
    // and the deadline.
    CurlMultiHandle multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK)
        return false;
    bool done = false;
    for (;;) {
        if (request_cancelled()) {
            cancelled_ = true;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK)
            break;
        // Nothing is running any more, so the result is waiting in the message queue; done stays
        // false unless it is CURLE_OK.
        if (running == 0) {
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued))
                if (message->msg == CURLMSG_DONE && message->easy_handle == curl)
                    done = message->data.result == CURLE_OK;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        // Wakes on network activity or after 50 ms at most; with 20 ms left it waits no longer
        // than 20.
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::min(left, kCancelCheckInterval).count()),
                        nullptr);
    }
    // Detached before multi is destroyed on return; the easy handle still belongs to exchange,
    // which reads the status from it.
    curl_multi_remove_handle(multi.get(), curl);
    return done;
}

}  // namespace detail

// Clears the memory for all routes; what a running RevocationFetch has already noted as unanswered
// stays.
void forget_unanswered_revocation_sources() {
    std::lock_guard guard(detail::silent_sources().lock);
    detail::silent_sources().keys.clear();
}

}  // namespace kovplatform
