#include "kov_secret_mask.h"

#include <cstring>

#include "kovplatform/ascii_text.h"

namespace {

constexpr std::string_view kMask = "******";

// Names whose values are secrets, compared in any case.
constexpr std::string_view kSecretNames[] = {
    "pwd",          "pass",          "password",      "new-password",           "old-password",
    "secure-id",    "otp",           "akey",          "ekey",                   "tunnel-opaque",
    "saml-request", "https-request", "authorization", "proxy-authorization",    "agent-user-override-key",
};
constexpr std::string_view kSecretPrefixes[] = {"akey-", "ekey-"};
constexpr std::string_view kSecretSuffixes[] = {
    "cookie", "passwd", "passcode", "passphrase", "token", "secret", "private-key", "hs-key",
};

using kovplatform::equal_nocase;

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

class Masker {
public:
    Masker(std::string_view in, std::string_view replacement) : in_(in), replacement_(replacement) {
        out_.reserve(in.size());
    }

    std::string run() {
        while (i_ < in_.size()) {
            const char c = in_[i_];
            if (c == '-' && in_.substr(i_, 11) == "-----BEGIN ") {
                if (!private_key())
                    break;
            } else if (c == '<' && i_ + 1 < in_.size() && is_name_start(in_[i_ + 1])) {
                if (!element())
                    break;
            } else if (is_name_char(c) && (i_ == 0 || !is_name_char(in_[i_ - 1]))) {
                if (!named_value())
                    break;
            } else {
                out_ += c;
                ++i_;
            }
        }
        return std::move(out_);
    }

private:
    size_t name_end(size_t from) const {
        while (from < in_.size() && is_name_char(in_[from]))
            ++from;
        return from;
    }

    // The '>' that ends the tag whose name ends at from (quoted attribute
    // values may hold '>'), or npos for a tag cut short.
    size_t tag_end(size_t from) const {
        char quote = 0;
        for (size_t k = from; k < in_.size(); ++k) {
            const char c = in_[k];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                return k;
            } else if (c == '<') {
                return std::string_view::npos;
            }
        }
        return std::string_view::npos;
    }

    // The '<' of the end tag that closes the element named name whose
    // content starts at from; elements of the same name inside count.
    size_t matching_end(std::string_view name, size_t from) const {
        int depth = 1;
        size_t pos = from;
        while ((pos = in_.find('<', pos)) != std::string_view::npos) {
            const bool closing = pos + 1 < in_.size() && in_[pos + 1] == '/';
            const size_t start = pos + (closing ? 2 : 1);
            const size_t end = name_end(start);
            if (equal_nocase(in_.substr(start, end - start), name)) {
                size_t close = tag_end(end);
                if (close == std::string_view::npos)
                    return std::string_view::npos;
                if (closing) {
                    if (--depth == 0)
                        return pos;
                } else if (in_[close - 1] != '/') {
                    ++depth;
                }
            }
            pos = start;
        }
        return std::string_view::npos;
    }

    // At '<' and a name. False when nothing more of the text may be shown.
    bool element() {
        const size_t name_start = i_ + 1;
        const size_t name_stop = name_end(name_start);
        const std::string_view name = in_.substr(name_start, name_stop - name_start);
        out_.append(in_.substr(i_, name_stop - i_));
        i_ = name_stop;
        if (!kov_is_secret_name(name))
            return true;  // the attributes are scanned like any text
        const size_t close = tag_end(name_stop);
        if (close == std::string_view::npos)
            return false;  // a start tag cut short may still hold a value
        out_ += kov_mask_secrets(in_.substr(name_stop, close + 1 - name_stop), replacement_);
        i_ = close + 1;
        if (in_[close - 1] == '/')
            return true;
        const size_t end = matching_end(name, i_);
        if (end == std::string_view::npos)
            return false;  // no end tag: nothing after the start tag is shown
        out_.append(replacement_);
        const size_t end_close = tag_end(end + 2);
        out_.append(in_.substr(end, end_close + 1 - end));
        i_ = end_close + 1;
        return true;
    }

    // An escaped element ("&lt;passwd&gt;...&lt;/passwd&gt;", XML carried
    // as text inside XML) whose name ends at stop. False when nothing more of
    // the text may be shown.
    bool escaped_element(std::string_view name, size_t stop) {
        const size_t open_end = in_.find("&gt;", stop);
        if (open_end == std::string_view::npos)
            return false;
        out_ += kov_mask_secrets(in_.substr(stop, open_end + 4 - stop), replacement_);
        i_ = open_end + 4;
        if (in_.substr(open_end - 1, 1) == "/")
            return true;
        for (size_t pos = i_; (pos = in_.find("&lt;/", pos)) != std::string_view::npos; pos += 5) {
            const size_t end = name_end(pos + 5);
            if (equal_nocase(in_.substr(pos + 5, end - pos - 5), name)) {
                out_.append(replacement_);
                i_ = pos;
                return true;
            }
        }
        return false;
    }

    // At the start of a name outside a tag's name: a secret name followed by
    // a value loses the value. False when nothing more of the text may be
    // shown.
    bool named_value() {
        const size_t start = i_;
        const size_t stop = name_end(start);
        const std::string_view name = in_.substr(start, stop - start);
        out_.append(name);
        i_ = stop;
        if (!kov_is_secret_name(name) || stop >= in_.size())
            return true;
        if (start >= 4 && in_.substr(start - 4, 4) == "&lt;")
            return escaped_element(name, stop);
        const char next = in_[stop];
        if (next == '=') {
            out_ += '=';
            ++i_;
            if (i_ < in_.size() && (in_[i_] == '"' || in_[i_] == '\'')) {
                quoted_value();
                return true;
            }
            size_t end = i_;
            while (end < in_.size() && !std::strchr("&;\"'<> \t\r\n", in_[end]))
                ++end;
            out_.append(replacement_);
            i_ = end;
            return true;
        }
        const bool json = start > 0 && in_[start - 1] == '"' && next == '"';
        size_t colon = json ? stop + 1 : stop;
        while (json && colon < in_.size() && is_blank(in_[colon]))
            ++colon;
        if (colon >= in_.size() || in_[colon] != ':' || (colon + 1 < in_.size() && in_[colon + 1] == '/'))
            return true;
        size_t value = colon + 1;
        while (value < in_.size() && is_blank(in_[value]))
            ++value;
        out_.append(in_.substr(stop, value - stop));
        i_ = value;
        if (value < in_.size() && in_[value] == '"') {
            quoted_value();
            return true;
        }
        if (json)
            return true;  // a number or a literal
        size_t end = in_.find_first_of("\r\n", value);  // a header: the rest of the line
        out_.append(replacement_);
        i_ = end == std::string_view::npos ? in_.size() : end;
        return true;
    }

    // At an opening quote: the value up to its closing quote is replaced.
    void quoted_value() {
        const char quote = in_[i_];
        out_ += quote;
        out_.append(replacement_);
        size_t end = i_ + 1;
        while (end < in_.size() && in_[end] != quote) {
            if (in_[end] == '\\' && quote == '"' && end + 1 < in_.size())
                ++end;
            ++end;
        }
        if (end >= in_.size()) {
            i_ = in_.size();
            return;
        }
        out_ += quote;
        i_ = end + 1;
    }

    // At "-----BEGIN ". False when nothing more of the text may be shown.
    bool private_key() {
        const size_t label = i_ + 11;
        const size_t label_end = in_.find("-----", label);
        if (label_end == std::string_view::npos ||
            in_.substr(label, label_end - label).find("PRIVATE KEY") == std::string_view::npos) {
            out_.append(in_.substr(i_, 11));
            i_ = label;
            return true;
        }
        out_.append(in_.substr(i_, label_end + 5 - i_));
        out_.append(replacement_);
        const size_t end = in_.find("-----END ", label_end + 5);
        if (end == std::string_view::npos)
            return false;
        i_ = end;
        const size_t end_stop = in_.find("-----", end + 9);
        const size_t stop = end_stop == std::string_view::npos ? in_.size() : end_stop + 5;
        out_.append(in_.substr(end, stop - end));
        i_ = stop;
        return true;
    }

    std::string_view in_;
    std::string_view replacement_;
    std::string out_;
    size_t i_ = 0;
};

}  // namespace

bool kov_is_secret_name(std::string_view name) {
    for (std::string_view secret : kSecretNames)
        if (equal_nocase(name, secret))
            return true;
    for (std::string_view prefix : kSecretPrefixes)
        if (name.size() > prefix.size() && equal_nocase(name.substr(0, prefix.size()), prefix))
            return true;
    for (std::string_view suffix : kSecretSuffixes)
        if (name.size() >= suffix.size() && equal_nocase(name.substr(name.size() - suffix.size()), suffix))
            return true;
    return false;
}

std::string kov_mask_secrets(std::string_view text, std::string_view replacement) {
    return Masker(text, replacement).run();
}

std::string kov_mask_secrets_for_log(std::string_view text) { return kov_mask_secrets(text, kMask); }

std::string kov_mask_secrets_for_log(const char* text) {
    return text ? kov_mask_secrets(text, kMask) : std::string();
}
