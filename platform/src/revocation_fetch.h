#pragma once
// The fetches of revocation data for one certificate check: plain HTTP
// exchanges (the answers are signed), never redirected, bounded in size.
// They go the way the request that the check serves goes (its proxy), stay
// within one bound on the sources asked and one on the time spent for the
// whole check, and end as soon as that request is cancelled. A source that
// gives no answer is remembered and not asked again until
// kovplatform::forget_unanswered_revocation_sources() (at the start of each
// connect).
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace kovplatform::detail {

struct RevocationFetchPolicy {
    // Sets the proxy of a fetch on its handle, as the request's own is set;
    // unset: a direct connection.
    std::function<void(CURL*)> route;
    // Names the route (proxy and exceptions), so that a source remembered as
    // silent on one route is still asked on another.
    std::string route_key;
    // The request's cancel; none: the fetches end only by their bounds.
    const std::atomic<bool>* cancelled = nullptr;
    size_t max_sources = 4;
    std::chrono::milliseconds time_budget{8000};
    std::chrono::milliseconds connect_timeout{3000};
};

class RevocationFetch {
public:
    explicit RevocationFetch(RevocationFetchPolicy policy);
    RevocationFetch(const RevocationFetch&) = delete;
    RevocationFetch& operator=(const RevocationFetch&) = delete;

    // The body of a 200 answer to a GET of url, or nullopt.
    std::optional<std::string> get(const std::string& url, size_t max_bytes);
    // The body of a 200 answer to a POST of body (with its content type).
    std::optional<std::string> post(const std::string& url, const std::string& body, const char* content_type,
                                    size_t max_bytes);
    // The answer of url could not be used: remembered like a silent source.
    void note_unusable(const std::string& url);

    // The request was cancelled during a fetch: the check ends undecided.
    bool cancelled() const { return cancelled_; }
    // "host:port" of the first source that gave no usable answer (asked,
    // remembered as silent, or left out by the bounds); empty when none.
    const std::string& unanswered_source() const { return unanswered_; }

private:
    std::optional<std::string> exchange(const std::string& url, const std::string* body, const char* content_type,
                                        size_t max_bytes);
    bool perform(CURL* curl);
    bool request_cancelled() const;
    void note_unanswered(const std::string& url);

    RevocationFetchPolicy policy_;
    std::chrono::steady_clock::time_point deadline_;
    size_t sources_left_;
    bool cancelled_ = false;
    std::string unanswered_;
};

}  // namespace kovplatform::detail
