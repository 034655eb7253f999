// Reading an HTTP answer in pieces: the header across pieces, the length
// forms, bounds, and the answers that must be refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kov_http_answer.h"

namespace {

// Holds copies of the parser's findings, because the parser itself is gone when feed returns.
struct Outcome {
    KovHttpAnswer::Result last = KovHttpAnswer::kNeedMore;
    int status = 0;
    bool hasLength = false;
    size_t length = 0;
    std::string body;
};

// Feeds the pieces in order, stopping at the first error.
Outcome feed(const std::vector<std::string>& pieces, size_t max = 16777216) {
    KovHttpAnswer answer(max);
    Outcome out;
    out.last = KovHttpAnswer::kNeedMore;
    for (const std::string& piece : pieces) {
        // The loop ends at a refusal so that last keeps kError and a later piece cannot replace
        // it.
        out.last = answer.Feed(piece.data(), piece.size());
        if (out.last == KovHttpAnswer::kError)
            break;
    }
    out.status = answer.Status();
    out.hasLength = answer.HasLength();
    out.length = answer.Length();
    out.body = answer.Body();
    return out;
}

TEST(HttpAnswer, LengthFormsAndSplits) {
    // The rows cover spelling, splitting and status. In "split everywhere" the two line ends
    // closing the header are spread over three pieces, and the last of them arrives together with
    // the first body bytes "he".
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        int status;
        size_t length;
        const char* body;
    } cases[] = {
        {"compact", {"HTTP/1.1 200 OK\r\nContent-Length:5\r\n\r\nhello"}, 200, 5, "hello"},
        {"lower case, blank", {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello"}, 200, 5, "hello"},
        {"split everywhere", {"HT", "TP/1.1 2", "00 OK\r\nConte", "nt-Length: 5\r", "\n\r", "\nhe", "llo"}, 200, 5,
         "hello"},
        {"blank line split", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r", "\nok"}, 200, 2, "ok"},
        {"status 500 with body", {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 3\r\n\r\nbad"}, 500, 3, "bad"},
        {"302", {"HTTP/1.1 302 Moved Temporarily\r\nLocation: https://x/\r\nContent-Length: 0\r\n\r\n"}, 302, 0, ""},
        {"leading zeros", {"HTTP/1.0 200 OK\r\nContent-Length: 0003\r\n\r\nabc"}, 200, 3, "abc"},
        {"200 in the body only", {"HTTP/1.1 404 Not Found\r\nContent-Length: 6\r\n\r\n200 OK"}, 404, 6, "200 OK"},
    };
    for (const Case& c : cases) {
        Outcome out = feed(c.pieces);
        // Rules out a refusal only; the body comparison below is what shows that the whole text
        // arrived.
        EXPECT_NE(out.last, KovHttpAnswer::kError) << c.name;
        EXPECT_EQ(out.status, c.status) << c.name;
        EXPECT_TRUE(out.hasLength) << c.name;
        EXPECT_EQ(out.length, c.length) << c.name;
        EXPECT_EQ(out.body, c.body) << c.name;
    }
}

TEST(HttpAnswer, RefusedAnswers) {
    // Each row breaks one rule. 16777217 is one above the default bound of feed, and the 23-digit
    // length does not fit in 64 bits, so it must not wrap to a small number. In "later piece too
    // long" the first piece is fine and the second brings the body to 3 bytes where 2 were
    // announced. The endless header has 70000 bytes without a line end, so it has to be refused
    // before any line is complete.
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
    } cases[] = {
        {"over the bound", {"HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n"}},
        {"huge digits", {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n"}},
        {"sign", {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"}},
        {"hex", {"HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\n"}},
        {"trailing text", {"HTTP/1.1 200 OK\r\nContent-Length: 5 bytes\r\n\r\n"}},
        {"two lengths", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"}},
        {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}},
        {"body longer than announced", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabc"}},
        {"later piece too long", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\na", "bc"}},
        {"not HTTP", {"SSH-2.0-OpenSSH\r\n\r\n"}},
        {"short status", {"HTTP/1.1 20 OK\r\n\r\n"}},
        {"header without colon", {"HTTP/1.1 200 OK\r\nbroken line\r\n\r\n"}},
        {"folded field", {"HTTP/1.1 200 OK\r\nX: a\r\n b\r\n\r\n"}},
        {"endless header", {std::string("HTTP/1.1 200 OK\r\n") + std::string(70000, 'a')}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(feed(c.pieces).last, KovHttpAnswer::kError) << c.name;
}

TEST(HttpAnswer, WithoutLengthAndAtTheBound) {
    // Without a length the parser stays at kHeaderDone, and the text "rest" after the blank line
    // is not kept as body.
    Outcome none = feed({"HTTP/1.1 200 OK\r\nServer: x\r\n\r\nrest"});
    EXPECT_EQ(none.last, KovHttpAnswer::kHeaderDone);
    EXPECT_FALSE(none.hasLength);
    EXPECT_TRUE(none.body.empty());

    // The announced length equals the bound, which is still allowed; the table of refused answers
    // has the value one higher.
    KovHttpAnswer answer(16777216);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 16777216\r\n\r\n";
    ASSERT_EQ(answer.Feed(head.data(), head.size()), KovHttpAnswer::kHeaderDone);
    // 4096 blocks of 4096 bytes make exactly 16777216, so the last block completes the answer.
    std::string block(4096, 'x');
    KovHttpAnswer::Result result = KovHttpAnswer::kNeedMore;
    for (int i = 0; i < 4096; ++i)
        result = answer.Feed(block.data(), block.size());
    EXPECT_EQ(result, KovHttpAnswer::kComplete);
    EXPECT_EQ(answer.Body().size(), 16777216u);
    // A completed answer takes no further byte.
    EXPECT_EQ(answer.Feed("y", 1), KovHttpAnswer::kError);
}

}  // namespace
