#pragma once
// Reading one HTTP/1.x answer that arrives in pieces: the status line and
// the header fields up to the blank line, then a body of exactly the
// announced Content-Length. Chunked answers are refused, not guessed at.
#include <cstddef>
#include <string>

class KovHttpAnswer {
public:
    enum Result {
        kNeedMore = 0,  // feed more bytes
        kHeaderDone,    // the header is complete (status and length known)
        kComplete,      // the body is complete
        kError,         // malformed or over a bound: see Error()
    };

    // maxBody: the largest Content-Length taken.
    explicit KovHttpAnswer(size_t maxBody) : max_body_(maxBody) {}
    ~KovHttpAnswer();
    KovHttpAnswer(const KovHttpAnswer&) = delete;
    KovHttpAnswer& operator=(const KovHttpAnswer&) = delete;

    // Takes the next bytes. While the header is incomplete the result is
    // kNeedMore, kHeaderDone or kError; after kHeaderDone the caller checks
    // Status() and HasLength() and feeds the rest: kNeedMore until the body
    // is complete (kComplete), kError when more bytes arrive than announced.
    // Bytes that followed the header in the same piece count as body.
    Result Feed(const char* data, size_t length);

    bool HeaderDone() const { return header_done_; }
    int Status() const { return status_; }
    const std::string& StatusLine() const { return status_line_; }
    bool HasLength() const { return has_length_; }
    size_t Length() const { return length_; }
    // The raw Content-Length value when it was over the bound (for logs).
    const std::string& RejectedLength() const { return rejected_length_; }
    std::string& Body() { return body_; }
    const std::string& Error() const { return error_; }
    bool LengthTooBig() const { return too_big_; }
    bool Overflow() const { return overflow_; }

    // The largest header taken (status line and fields).
    static constexpr size_t kMaxHeader = 65536;

private:
    Result ParseHeader();
    Result TakeBody(const char* data, size_t length);
    Result Fail(const char* why);

    size_t max_body_;
    std::string header_;
    std::string body_;
    std::string status_line_;
    std::string error_;
    std::string rejected_length_;
    int status_ = 0;
    bool header_done_ = false;
    bool has_length_ = false;
    bool too_big_ = false;
    bool overflow_ = false;
    bool failed_ = false;
    size_t length_ = 0;
};
