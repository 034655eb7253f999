#pragma once
// The multi-factor notice a firewall sends by UDP: a sequence of options,
// each a type byte, a big-endian 16-bit length and that many value bytes;
// type 3 carries the URL to open (not NUL-terminated). Every option is
// bounded by the datagram; nothing is read past its end.
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr size_t KOV_MFA_DATAGRAM_MAX = 2048;
inline constexpr uint8_t KOV_MFA_OPTION_URL = 3;
inline constexpr size_t KOV_MFA_OPTION_HEAD = 3;

enum class KovMfaParse {
    Url,       // the first URL option was found (url holds it)
    NoUrl,     // the options hold no URL
    Overrun,   // the URL option runs past the datagram
    BadInput,  // no datagram, or an empty one
};

// Walks the options of the datagram up to the first URL option; logs each
// option head (and its first value byte when the datagram holds one).
KovMfaParse kov_mfa_parse(const uint8_t* data, size_t length, std::string& url);

// Why a URL is refused, or None when it may be shown to the user.
enum class KovMfaUrlFault {
    None,
    Scheme,        // neither "http://" nor "https://"
    NoQuestion,    // no '?' after the first character
    UnsafeChars,   // a control, non-ASCII or shell-special character up to the '?'
    UnsafeQuery,   // the query holds more than letters, digits, '&', '%' and '='
};

// The scheme check alone (it comes before the host check); a URL with a
// NUL byte in it fails it too.
bool kov_mfa_url_scheme_ok(const std::string& url);
// The character checks, for a URL whose scheme passed.
KovMfaUrlFault kov_mfa_url_chars_fault(const std::string& url);
// The host: the text after the first "//" up to the next '/' (or the end).
std::string kov_mfa_url_host(const std::string& url);
// The URL for a log line: its query masked (it may carry a session token)
// and its control characters escaped.
std::string kov_mfa_url_for_log(const std::string& url);
