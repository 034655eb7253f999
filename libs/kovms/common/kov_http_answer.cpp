/*
 * Parses an HTTP/1.x answer that arrives in pieces of any size. Feed gathers bytes until the blank
 * line, has ParseHeader check the status line and the length fields, and passes what follows to
 * TakeBody, which collects up to the announced length. The first failure is final: Fail sets a
 * flag that makes later Feed calls return kError at once.
 */
#include "kov_http_answer.h"

#include <cctype>
#include <cstring>

#include "kov_util.h"
#include "kovplatform/ascii_text.h"

KovHttpAnswer::~KovHttpAnswer() {
    // Answers may carry cookies or configuration with keys; the header's
    // buffer also keeps the first body bytes past its end.
    kov_wipe_text(body_);
    kov_wipe_text(header_);
}

KovHttpAnswer::Result KovHttpAnswer::Fail(const char* why) {
    failed_ = true;
    error_ = why;
    return kError;
}

KovHttpAnswer::Result KovHttpAnswer::Feed(const char* data, size_t length) {
    if (failed_)
        return kError;
    if (header_done_)
        return TakeBody(data, length);
    // Look for the blank line across the pieces, bounded.
    size_t before = header_.size();
    header_.append(data, length);
    // The blank line may be split between pieces, so the search starts three bytes back. With 10
    // bytes held that end in "\r\n\r", a lone "\n" is matched from offset 7.
    size_t end = header_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    if (end == std::string::npos) {
        if (header_.size() > kMaxHeader)
            return Fail("header too long");
        return kNeedMore;
    }
    // A single large piece can bring the blank line itself past the limit, which the check above
    // does not see.
    if (end + 4 > kMaxHeader)
        return Fail("header too long");
    std::string rest = header_.substr(end + 4);
    // The header now ends before the blank line, so its last field has no line end of its own.
    header_.resize(end);
    Result result = ParseHeader();
    if (result == kError)
        return result;
    header_done_ = true;
    if (!rest.empty()) {
        Result body = TakeBody(rest.data(), rest.size());
        kov_wipe_text(rest);
        if (body == kError)
            return body;
    }
    // Returned even when the bytes after the header already completed the body, so the caller must
    // not count on a later kComplete.
    return kHeaderDone;
}

KovHttpAnswer::Result KovHttpAnswer::ParseHeader() {
    size_t line_end = header_.find("\r\n");
    status_line_ = header_.substr(0, line_end);
    // "HTTP/1.x SSS reason"
    if (status_line_.size() < 12 || !kovplatform::equal_nocase(status_line_.substr(0, 7), "HTTP/1.") ||
        !std::isdigit(static_cast<unsigned char>(status_line_[7])) || status_line_[8] != ' ')
        return Fail("malformed status line");
    for (int i = 9; i < 12; ++i)
        if (!std::isdigit(static_cast<unsigned char>(status_line_[static_cast<size_t>(i)])))
            return Fail("malformed status code");
    // A fourth digit is refused here: "HTTP/1.1 2000" has '0' where a space or the end must be.
    if (status_line_.size() > 12 && status_line_[12] != ' ')
        return Fail("malformed status code");
    status_ = (status_line_[9] - '0') * 100 + (status_line_[10] - '0') * 10 + (status_line_[11] - '0');

    // A header of only a status line has no line end; starting at its size skips the loop.
    size_t at = line_end == std::string::npos ? header_.size() : line_end + 2;
    while (at < header_.size()) {
        size_t next = header_.find("\r\n", at);
        if (next == std::string::npos)
            next = header_.size();
        std::string line = header_.substr(at, next - at);
        // For the last field this lands two past the end, which ends the loop.
        at = next + 2;
        if (line.empty())
            continue;
        // A continuation line would extend the value of the field before it, which has already
        // been evaluated.
        if (line[0] == ' ' || line[0] == '\t')
            return Fail("folded header field");
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            return Fail("malformed header field");
        std::string name = line.substr(0, colon);
        // Without this, "Content-Length : 5" would match no known name and be skipped unnoticed.
        if (name.find_first_of(" \t") != std::string::npos)
            return Fail("malformed header field");
        std::string value(kovplatform::trim(std::string_view(line).substr(colon + 1)));
        if (kovplatform::equal_nocase(name, "Transfer-Encoding")) {
            // The body is measured by Content-Length alone, so a coding such as chunked cannot be
            // followed.
            if (!kovplatform::equal_nocase(value, "identity"))
                return Fail("transfer encoding not supported");
            continue;
        }
        if (!kovplatform::equal_nocase(name, "Content-Length"))
            continue;
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
            return Fail("malformed Content-Length");
        // Digits only; leading zeros do not count toward the bound.
        size_t first = value.find_first_not_of('0');
        std::string digits = first == std::string::npos ? "0" : value.substr(first);
        size_t parsed = 0;
        // The digit count is bounded before the sum is formed, so that a very long number cannot
        // wrap round to a small one. "000123" counts as three digits.
        if (digits.size() > 12) {
            too_big_ = true;
        } else {
            for (char c : digits)
                parsed = parsed * 10 + static_cast<size_t>(c - '0');
            too_big_ = parsed > max_body_;
        }
        if (too_big_) {
            rejected_length_ = value.substr(0, 32);
            return Fail("Content-Length too big");
        }
        // A repeated field is accepted when it gives the same number.
        if (has_length_ && parsed != length_)
            return Fail("conflicting Content-Length");
        has_length_ = true;
        length_ = parsed;
    }
    // The length has passed the max_body_ check by now, so a server cannot make this reserve more
    // than that.
    if (has_length_)
        body_.reserve(length_);
    return kHeaderDone;
}

KovHttpAnswer::Result KovHttpAnswer::TakeBody(const char* data, size_t length) {
    if (!has_length_) {
        // Without a length the caller refuses the answer; keep nothing.
        return kNeedMore;
    }
    // body_ never exceeds length_, so the subtraction cannot wrap. With 10 announced and 7 held, a
    // piece of 4 exceeds the 3 left and none of it is kept.
    if (length > length_ - body_.size()) {
        overflow_ = true;
        return Fail("payload exceeds the announced length");
    }
    body_.append(data, length);
    return body_.size() == length_ ? kComplete : kNeedMore;
}
