// The multi-factor notice's options and URL checks: every option bounded by
// the datagram, the first URL option taken, and the URL refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "periphery/kov_mfa_message.h"

namespace {

// Builds one option as it lies in the datagram: a type byte, the length in two bytes with the high
// one first, then the value. With claimed set, the head states that length whatever the value's
// real size, which makes options that run past the end.
std::vector<uint8_t> opt(uint8_t type, const std::string& value, int claimed = -1) {
    size_t length = claimed < 0 ? value.size() : static_cast<size_t>(claimed);
    std::vector<uint8_t> out;
    out.push_back(type);
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length & 0xFF));
    for (char c : value)
        out.push_back(static_cast<uint8_t>(c));
    return out;
}

// Joins two options into one datagram; a is a copy, so the arguments can be used again.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(MfaMessage, OptionsAreBoundedByTheDatagram) {
    const std::string u = "https://mfa.corp.test/a?b=1";
    // The head takes three bytes. {3, 0} is too short for one and counts as no URL, while {3, 0,
    // 5} is a whole head whose five bytes are missing and so an overrun. An option of another type
    // that claims too much ends the search without a URL: 9 bytes are claimed, only 5 follow, and
    // the URL option among them is not looked at.
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        KovMfaParse result;
        std::string url;
    } cases[] = {
        {"url", opt(3, u), KovMfaParse::Url, u},
        {"skip first", cat(opt(1, "note"), opt(3, u)), KovMfaParse::Url, u},
        {"first url wins", cat(opt(3, u), opt(3, "x")), KovMfaParse::Url, u},
        {"zero length", opt(3, ""), KovMfaParse::Url, ""},
        {"url past the end", opt(3, u, static_cast<int>(u.size()) + 1), KovMfaParse::Overrun, ""},
        {"head only", {3, 0}, KovMfaParse::NoUrl, ""},
        {"head, value missing", {3, 0, 5}, KovMfaParse::Overrun, ""},
        {"other option past the end", cat(opt(1, "ab", 9), {3, 0, 0}), KovMfaParse::NoUrl, ""},
        {"no url", opt(2, "xyz"), KovMfaParse::NoUrl, ""},
        {"empty", {}, KovMfaParse::BadInput, ""},
    };
    for (const Case& c : cases) {
        std::string url;
        // An exact-size copy: an overread shows under AddressSanitizer.
        std::unique_ptr<uint8_t[]> data(new uint8_t[c.data.size() ? c.data.size() : 1]);
        std::copy(c.data.begin(), c.data.end(), data.get());
        EXPECT_EQ(kov_mfa_parse(data.get(), c.data.size(), url), c.result) << c.name;
        // Every result but Url leaves the string empty, so a partly read address does not reach
        // the caller.
        EXPECT_EQ(url, c.url) << c.name;
    }
    std::string url;
    EXPECT_EQ(kov_mfa_parse(nullptr, 5, url), KovMfaParse::BadInput);
}

TEST(MfaMessage, UrlRefusals) {
    // The explicit length of 30 keeps the zero byte and what follows it in the string; built from
    // the literal alone it would end at "test". The character checks depend on the side of the
    // question mark: a semicolon, $( or a byte outside printable ASCII before it gives
    // UnsafeChars, while a space, a quote or a second question mark after it gives UnsafeQuery.
    struct Case {
        std::string url;
        bool scheme;
        KovMfaUrlFault fault;
    } cases[] = {
        {"https://mfa.corp.test/a?b=1&c=%20", true, KovMfaUrlFault::None},
        {"http://mfa.corp.test/?b", true, KovMfaUrlFault::None},
        {"ftp://mfa.corp.test/a?b=1", false, KovMfaUrlFault::Scheme},
        {"javascript://x/?a", false, KovMfaUrlFault::Scheme},
        {"", false, KovMfaUrlFault::Scheme},
        {std::string("https://mfa.corp.test\0.evil/?a", 30), false, KovMfaUrlFault::Scheme},
        {"https://mfa.corp.test/a", true, KovMfaUrlFault::NoQuestion},
        {"https://mfa.corp.test/a;b?c=1", true, KovMfaUrlFault::UnsafeChars},
        {"https://mfa.corp.test/$(x)?c=1", true, KovMfaUrlFault::UnsafeChars},
        {"https://mfa.corp.test/\xc3\xa9?c=1", true, KovMfaUrlFault::UnsafeChars},
        {"https://mfa.corp.test/\x7f?c=1", true, KovMfaUrlFault::UnsafeChars},
        {"https://mfa.corp.test/a?c=1 2", true, KovMfaUrlFault::UnsafeQuery},
        {"https://mfa.corp.test/a?c='1'", true, KovMfaUrlFault::UnsafeQuery},
        {"https://mfa.corp.test/a?c=1?d", true, KovMfaUrlFault::UnsafeQuery},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kov_mfa_url_scheme_ok(c.url), c.scheme) << c.url;
        // A URL whose scheme is refused gets the fault Scheme here as well, so both functions
        // agree on each case.
        EXPECT_EQ(kov_mfa_url_chars_fault(c.url), c.fault) << c.url;
    }
}

TEST(MfaMessage, HostAndLogForm) {
    EXPECT_EQ(kov_mfa_url_host("https://mfa.corp.test/a?b"), "mfa.corp.test");
    // The host runs from the scheme's slashes to the next slash or the end; a question mark does
    // not end it, and a user part stays in front.
    EXPECT_EQ(kov_mfa_url_host("https://mfa.corp.test?b"), "mfa.corp.test?b");
    EXPECT_EQ(kov_mfa_url_host("https://u@evil.test/x"), "u@evil.test");
    EXPECT_EQ(kov_mfa_url_host("nothing"), "");
    // What follows the question mark can hold a token, so the log form replaces it with dots.
    // Without a query the text stays, with control characters escaped.
    EXPECT_EQ(kov_mfa_url_for_log("https://h/p?token=secret"), "https://h/p?...");
    EXPECT_EQ(kov_mfa_url_for_log("https://h/\n"), "https://h/\\n");
}

}  // namespace
