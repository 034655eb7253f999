/*
 * Checks the verdict on a proxy's answer while it is still arriving, and the length of its header,
 * after which tunnel data may follow.
 */
#include <gtest/gtest.h>

#include <string>

#include "kov_http_proxy.h"

namespace {

TEST(ProxyReply, VerdictOnTheAnswerSoFar) {
    struct Case {
        // A std::string with an explicit size, since the last row carries a zero byte that would
        // end a C string.
        std::string text;
        int verdict;
    };
    // 0 means wait for more, -1 means refused. 200 needs the blank line, whereas 407 is reported
    // as soon as the code and its blank are there.
    const Case cases[] = {
        {"", 0},
        {"HTTP/1.", 0},
        {"HTTP/1.1 200 Connection established", 0},
        {"HTTP/1.1 200 Connection established\r\n", 0},
        {"HTTP/1.1 200 Connection established\r\n\r\n", 200},
        {"HTTP/1.0 200\r\n\r\n", 200},
        {"HTTP/1.1 407 ", 407},
        {"HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n", 407},
        {"HTTP/1.1 403 Access violation\r\n\r\n", -1},
        {"HTTP/1.1 403 Forbidden\r\nX-Note: 200 407 \r\n\r\n", -1},
        {"HTTP/1.1 500 Unable to connect 200\r\n\r\n", -1},
        {"HTTP/1.1 2000 OK\r\n\r\n", -1},
        {"HTTP/2 200\r\n\r\n", -1},
        {"SSH-2.0-OpenSSH\r\n", -1},
        {"200 OK\r\n\r\n", -1},
        {"\r\n\r\n", -1},
        {std::string("HTTP/1.1 200 OK\r\n\0\r\n\r\n", 22), 200},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kov_http_proxy_reply_verdict(c.text.data(), c.text.size()), c.verdict) << c.text;
}

TEST(ProxyReply, HeaderLength) {
    // 15 bytes of status line and two line ends give 19; "DATA" is not counted. One byte short of
    // the blank line gives 0.
    EXPECT_EQ(kov_http_header_length("HTTP/1.1 200 OK\r\n\r\nDATA", 23), 19u);
    EXPECT_EQ(kov_http_header_length("HTTP/1.1 200 OK\r\n\r", 18), 0u);
}

}  // namespace
