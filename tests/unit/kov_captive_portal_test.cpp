/*
 * Gives partial and complete HTTP answers to the captive portal check and compares the verdict and
 * the status it stores. A last call checks that a reply that is not HTTP gets logged.
 */
#include <gtest/gtest.h>

#include <string>

#include "kov_captive_portal.h"
#include "log_capture.h"

namespace {

TEST(CaptiveReply, VerdictOnTheAnswerSoFar) {
    struct Case {
        const char* text;
        int expected_status;
        const char* match;
        int verdict;
        int status;  // -1: not set
    };
    // Until the blank line arrives the status stays unset. After it the status is stored even if
    // the body is still awaited: "<html>" without "Success" gives 200 and NEED_MORE.
    const Case cases[] = {
        {"HTTP/1.1 204 No Content\r\n", 204, "", KOV_CPD_NEED_MORE, -1},
        {"HTTP/1.1 204 No Content\r\n\r\n", 204, "", KOV_CPD_NOT_DETECTED, 204},
        {"HTTP/1.1 302 Found\r\nLocation: http://login.hotel/\r\n\r\n", 204, "", KOV_CPD_DETECTED, 302},
        {"HTTP/1.1 200 OK\r\n\r\n<html>Success</html>", 200, "success", KOV_CPD_NOT_DETECTED, 200},
        {"HTTP/1.1 200 OK\r\n\r\n<html>", 200, "Success", KOV_CPD_NEED_MORE, 200},
        {"HTTP/1.1 200 OK\r\n\r\n", 200, nullptr, KOV_CPD_NOT_DETECTED, 200},
        {"hello there\r\n\r\n", 204, "", KOV_CPD_NOT_DETECTED, -1},
        {"http\r\n\r\n", 204, "", KOV_CPD_NOT_DETECTED, -1},
        {"HTTP/1.1 abc\r\n\r\n", 204, "", KOV_CPD_DETECTED, 0},
    };
    for (const Case& c : cases) {
        // Starts at -1 in each case, so a call that stores nothing can be told apart.
        int status = -1;
        EXPECT_EQ(kov_captive_reply_verdict(c.text, c.expected_status, c.match, &status), c.verdict) << c.text;
        EXPECT_EQ(status, c.status) << c.text;
    }
    kovtest::LogCapture log(2);
    kov_captive_reply_verdict("raw text reply\r\n\r\n", 204, "", nullptr);
    EXPECT_TRUE(log.contains("invalid HTTP response", 2));
}

}  // namespace
