// The two lease file formats (see dhcp_leases.h). Every read is bounded by
// the text's own length; anything unexpected rejects the whole file.
#include "kovplatform/dhcp_leases.h"

#include <cctype>
#include <charconv>
#include <ctime>
#include <map>
#include <optional>
#include "kovplatform/ascii_text.h"

namespace kovplatform {

namespace {

// Both formats write this option under a name of its own instead of a number, so each parser maps
// that name to this code.
constexpr int kVendorSpecific = 43;
// Bounds the memory for a text of many tiny tokens, each of which costs a whole Token. tokenize()
// checks it before adding, so one token more than this can be stored.
constexpr size_t kMaxTokens = 100000;

// A decimal number of the whole text within [low, high].
std::optional<long long> number_of(std::string_view text, long long low, long long high) {
    long long value = 0;
    // from_chars() skips no leading space, takes no plus sign and reports overflow as an error.
    // Comparing end with the end of the text turns down trailing characters, as in "12a".
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

// Continuous hex ("6869") into bytes.
bool plain_hex(std::string_view text, std::string& out) {
    // Two digits make a byte, so an odd length cannot be right. An empty text passes and gives no
    // bytes.
    if (text.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_digit(text[i]), low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return true;
}

// Colon-separated hex bytes of one or two digits ("68:9:2e") into bytes.
bool colon_hex(std::string_view text, std::string& out) {
    out.clear();
    size_t at = 0;
    // The bound is <= so that the empty part after a trailing colon is still seen and rejected:
    // for "68:" the second round starts at 3, the text's size. An empty text is rejected the same
    // way.
    while (at <= text.size()) {
        const size_t colon = std::min(text.find(':', at), text.size());
        const std::string_view part = text.substr(at, colon - at);
        if (part.empty() || part.size() > 2)
            return false;
        int value = 0;
        for (char c : part) {
            const int digit = hex_digit(c);
            if (digit < 0)
                return false;
            value = value * 16 + digit;
        }
        out.push_back(static_cast<char>(value));
        // After the last part this is one past the text's size, which ends the loop.
        at = colon + 1;
    }
    return true;
}

// ---- dhclient's lease file: tokens ------------------------------------------------

struct Token {
    // The kind, not the text, tells syntax from content: a ';' inside quotes is part of a Text
    // token and ends no statement. End is the semicolon, not the end of the file.
    enum Kind { Word, Text, Open, Close, End } kind;
    std::string text;
};

// A quoted text starting at text[at] == '"'; at moves past the closing
// quote. Escapes: \" \\ and three octal digits.
bool quoted(std::string_view text, size_t& at, std::string& out, std::string& error) {
    out.clear();
    for (++at; at < text.size(); ++at) {
        char c = text[at];
        if (c == '"') {
            ++at;
            return true;
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        // A backslash as the very last character has nothing to escape, so the text counts as
        // unterminated.
        if (++at >= text.size())
            break;
        c = text[at];
        if (c >= '0' && c <= '7') {
            if (at + 2 >= text.size() || text[at + 1] < '0' || text[at + 1] > '7' || text[at + 2] < '0' ||
                text[at + 2] > '7') {
                error = "bad octal escape";
                return false;
            }
            // The escape \057 gives 0 * 64 + 5 * 8 + 7 = 47, the character '/'.
            const int value = (c - '0') * 64 + (text[at + 1] - '0') * 8 + (text[at + 2] - '0');
            // Three octal digits reach 511, which does not fit a byte.
            if (value > 255) {
                error = "bad octal escape";
                return false;
            }
            out.push_back(static_cast<char>(value));
            // Moves to the third digit; the loop's own step then passes it.
            at += 2;
        } else {
            out.push_back(c);
        }
    }
    error = "unterminated quoted text";
    return false;
}

// Adds to tokens without clearing it, so the caller passes an empty vector. Each branch either
// fails or moves at forward by at least one character, which is what ends the loop.
bool tokenize(std::string_view text, std::vector<Token>& tokens, std::string& error) {
    size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (tokens.size() > kMaxTokens) {
            error = "too many tokens";
            return false;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++at;
        } else if (c == '#') {
            const size_t end = text.find('\n', at);
            // Stops on the newline itself, which the next round skips as white space.
            at = end == std::string_view::npos ? text.size() : end;
        } else if (c == '{' || c == '}' || c == ';') {
            tokens.push_back({c == '{' ? Token::Open : c == '}' ? Token::Close : Token::End, std::string(1, c)});
            ++at;
        } else if (c == '"') {
            Token token{Token::Text, {}};
            if (!quoted(text, at, token.text, error))
                return false;
            tokens.push_back(std::move(token));
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            error = "control character";
            return false;
        } else {
            // A word needs no space after it to end: interface "eth0"; gives a Word, a Text and an
            // End. The first character is already known to belong to the word, so it is never
            // empty.
            size_t end = at;
            while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
                   std::string_view("{};\"#").find(text[end]) == std::string_view::npos)
                ++end;
            tokens.push_back({Token::Word, std::string(text.substr(at, end - at))});
            at = end;
        }
    }
    return true;
}

// ---- dhclient's lease file: statements ---------------------------------------------

struct Lease {
    std::string interface_name;
    // False stands for a lease without an end, whether it says "never" or has no expire statement;
    // expiry counts only when this is true.
    bool expires = false;
    int64_t expiry = 0;
    std::vector<DhcpLeaseOption> options;
};

// "W YYYY/MM/DD HH:MM:SS" (UTC) into seconds since the epoch.
std::optional<int64_t> dhclient_time(const std::vector<Token>& words) {
    // The first word is the weekday. It is required but not compared with the date.
    if (words.size() != 3)
        return std::nullopt;
    const std::string& date = words[1].text;
    const std::string& clock = words[2].text;
    // The clock is cut at fixed positions below, so its length must be exact. The date is split at
    // its slashes instead, and 8 characters are its shortest form, YYYY/M/D.
    if (date.size() < 8 || clock.size() != 8 || clock[2] != ':' || clock[5] != ':')
        return std::nullopt;
    // Searching from both ends finds the outer slashes. A third one would end up in the month's
    // text, where number_of() turns it down.
    const size_t slash1 = date.find('/'), slash2 = date.rfind('/');
    if (slash1 == std::string::npos || slash1 == slash2)
        return std::nullopt;
    std::string_view d(date);
    auto year = number_of(d.substr(0, slash1), 1970, 9999);
    auto month = number_of(d.substr(slash1 + 1, slash2 - slash1 - 1), 1, 12);
    auto day = number_of(d.substr(slash2 + 1), 1, 31);
    std::string_view c(clock);
    // Second 60 is allowed for a leap second; timegm() carries it into the next minute.
    auto hour = number_of(c.substr(0, 2), 0, 23), minute = number_of(c.substr(3, 2), 0, 59),
         second = number_of(c.substr(6, 2), 0, 60);
    if (!year || !month || !day || !hour || !minute || !second)
        return std::nullopt;
    std::tm tm{};
    // tm counts years from 1900 and months from 0. timegm() reads the fields as UTC, where
    // mktime() would apply the local time zone.
    tm.tm_year = static_cast<int>(*year - 1900);
    tm.tm_mon = static_cast<int>(*month - 1);
    tm.tm_mday = static_cast<int>(*day);
    tm.tm_hour = static_cast<int>(*hour);
    tm.tm_min = static_cast<int>(*minute);
    tm.tm_sec = static_cast<int>(*second);
    return static_cast<int64_t>(timegm(&tm));
}

// The option code an option name stands for; 0 for options not read.
int option_code(const std::string& name) {
    if (name == "vendor-encapsulated-options")
        return kVendorSpecific;
    static constexpr std::string_view kUnknown = "unknown-";
    if (name.compare(0, kUnknown.size(), kUnknown) != 0)
        return 0;
    // The bounds leave out 0 and 255, which DHCP uses for padding and the end mark. A number that
    // is bad or out of range gives -1, which fails the file, while 0 only skips the option:
    // "unknown-224" gives 224 and "unknown-255" gives -1.
    auto code = number_of(std::string_view(name).substr(kUnknown.size()), 1, 254);
    return code ? static_cast<int>(*code) : -1;
}

// One statement of a lease block (its tokens without the ';').
bool lease_statement(const std::vector<Token>& words, Lease& lease, std::string& error) {
    if (words.empty() || words[0].kind != Token::Word) {
        error = "statement without a name";
        return false;
    }
    const std::string& name = words[0].text;
    if (name == "interface") {
        if (words.size() != 2 || words[1].kind != Token::Text) {
            error = "bad interface statement";
            return false;
        }
        lease.interface_name = words[1].text;
    } else if (name == "expire") {
        if (words.size() == 2 && words[1].text == "never") {
            lease.expires = false;
        } else if (words.size() == 3 && words[1].text == "epoch") {
            auto value = number_of(words[2].text, 0, INT64_MAX);
            if (!value) {
                error = "bad expire time";
                return false;
            }
            lease.expires = true;
            lease.expiry = *value;
        } else {
            // Drops the word "expire", so that the weekday, date and clock stand at 0 to 2 as
            // dhclient_time() expects.
            std::vector<Token> rest(words.begin() + 1, words.end());
            auto value = dhclient_time(rest);
            if (!value) {
                error = "bad expire time";
                return false;
            }
            lease.expires = true;
            lease.expiry = *value;
        }
    } else if (name == "option") {
        if (words.size() < 3 || words[1].kind != Token::Word) {
            error = "bad option statement";
            return false;
        }
        const int code = option_code(words[1].text);
        if (code < 0) {
            error = "bad option code";
            return false;
        }
        // Left before the value is looked at, because options not read may hold addresses or lists
        // that the checks below would reject.
        if (code == 0)
            return true;
        DhcpLeaseOption option{code, {}};
        // The value comes quoted or as colon-separated hex, and both end up as raw bytes: "hi" and
        // 68:69 give the same two.
        if (words.size() == 3 && words[2].kind == Token::Text) {
            option.value = words[2].text;
        } else if (words.size() != 3 || !colon_hex(words[2].text, option.value)) {
            error = "bad option value";
            return false;
        }
        lease.options.push_back(std::move(option));
    }
    return true;
}

// The block starting after the '{' at tokens[at]; at moves past its '}'.
bool lease_block(const std::vector<Token>& tokens, size_t& at, Lease& lease, std::string& error) {
    std::vector<Token> words;
    for (; at < tokens.size(); ++at) {
        const Token& token = tokens[at];
        // A '}' ends the block only between statements. With words still waiting for their ';' it
        // falls through to the error below.
        if (token.kind == Token::Close && words.empty()) {
            ++at;
            return true;
        }
        if (token.kind == Token::Open || token.kind == Token::Close) {
            error = "unexpected brace in a lease";
            return false;
        }
        if (token.kind == Token::End) {
            if (!lease_statement(words, lease, error))
                return false;
            words.clear();
        } else {
            words.push_back(token);
        }
    }
    error = "unterminated lease";
    return false;
}

// Skips a block of another kind (nested blocks included); at moves past
// its '}'.
bool skip_block(const std::vector<Token>& tokens, size_t& at, std::string& error) {
    // Starts at 1 for the '{' the caller has already passed. A nested block raises it to 2, so the
    // inner '}' only brings it back to 1 and the skipping goes on.
    int depth = 1;
    for (; at < tokens.size(); ++at) {
        if (tokens[at].kind == Token::Open)
            ++depth;
        else if (tokens[at].kind == Token::Close && --depth == 0) {
            ++at;
            return true;
        }
    }
    error = "unterminated block";
    return false;
}

}  // namespace

bool parse_networkd_lease(std::string_view text, std::vector<DhcpLeaseOption>& options, std::string& error) {
    options.clear();
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without a newline is read like the others; at then lands past the text and
        // the loop ends.
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        // Split at the first '=', so the value may hold more of them. An empty key is as bad as a
        // missing '='.
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            error = "line without KEY=VALUE";
            return false;
        }
        const std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
        int code = 0;
        if (key == "VENDOR_SPECIFIC") {
            code = kVendorSpecific;
        } else if (key.substr(0, 7) == "OPTION_") {
            // "OPTION_224" gives 224. A bad number rejects the file, while a key of another kind
            // is passed over with its value unread.
            auto number = number_of(key.substr(7), 1, 254);
            if (!number) {
                error = "bad option code";
                return false;
            }
            code = static_cast<int>(*number);
        } else {
            continue;
        }
        DhcpLeaseOption option{code, {}};
        if (!plain_hex(value, option.value)) {
            error = "bad option value";
            return false;
        }
        options.push_back(std::move(option));
    }
    return true;
}

// Gathers words until a ';' or '{' shows what they belong to. Only the single word "lease" before
// a '{' opens a block that is read; other blocks are skipped whole. options is filled at the very
// end, so it stays empty on failure.
bool parse_dhclient_leases(std::string_view text, int64_t now, std::vector<DhcpLeaseOption>& options,
                           std::string& error) {
    options.clear();
    std::vector<Token> tokens;
    if (!tokenize(text, tokens, error))
        return false;
    std::map<std::string, Lease> newest;  // per interface
    std::vector<Token> words;
    // The loop has no step of its own: each branch that goes on moves at, and the two block
    // functions leave it after the closing '}'.
    for (size_t at = 0; at < tokens.size();) {
        const Token& token = tokens[at];
        if (token.kind == Token::Open) {
            ++at;
            if (words.size() == 1 && words[0].kind == Token::Word && words[0].text == "lease") {
                Lease lease;
                if (!lease_block(tokens, at, lease, error))
                    return false;
                // A later lease in the file replaces an earlier one for the same interface, but
                // only while it is still valid. With now at 1000, a lease that expires at 1500 is
                // kept when one that expired at 900 follows it. A lease that expires exactly at
                // now is dropped.
                if (!lease.expires || lease.expiry > now)
                    newest[lease.interface_name] = std::move(lease);
            } else if (!skip_block(tokens, at, error)) {
                return false;
            }
            words.clear();
        } else if (token.kind == Token::Close) {
            error = "unexpected closing brace";
            return false;
        } else if (token.kind == Token::End) {
            words.clear();  // a top-level statement ("default-duid ...")
            ++at;
        } else {
            words.push_back(token);
            ++at;
        }
    }
    // Words left over had neither ';' nor '{' after them, as in a file cut off in the middle of a
    // statement.
    if (!words.empty()) {
        error = "unterminated statement";
        return false;
    }
    // Joins the options of the kept leases in order of interface name, so the same code can appear
    // more than once.
    for (auto& [name, lease] : newest)
        for (DhcpLeaseOption& option : lease.options)
            options.push_back(std::move(option));
    return true;
}

}  // namespace kovplatform
