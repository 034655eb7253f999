/*
 * Checks the result and status that kov_captive_portal_detection gives for scripted HTTP answers
 * and for connects that fail. The fixture first moves the process into a private network
 * namespace, so that port 80 on loopback belongs to the test. The detection call blocks, so the
 * loopback server answers it from a handler that shares the case index and the last request with
 * the test body.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <unistd.h>

#include "kov_captive_portal.h"
#include "kov_name_utils.h"
#include "kov_process_texts.h"
#include "kov_util.h"
#include "kovplatform/event.h"
#include "log_capture.h"
#include "loopback_server.h"
#include "netns.h"

namespace {

class CaptivePortal : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp also keeps the test body from running, so no probe leaves from the
        // host's own network.
        if (!kovtest::enter_private_network())
            GTEST_SKIP() << "no right to create a network namespace";
        kov_strlcpy(kov_app_version, "6.1.0", sizeof kov_app_version);
    }
};

// A probe server on 127.0.0.1:80 of the test's namespace, giving each
// connection the next scripted answer ("" closes without one).
TEST_F(CaptivePortal, ResultsForTheServersAnswers) {
    struct Case {
        const char* what;
        std::string answer;
        int expected_status;
        const char* match;
        int result;
        int status;  // -2: errno after the closed connection
    };
    // The match ignores case: "success" is found in "Success". A 200 whose body lacks the text
    // does not settle the result; the call reads on until the peer closes and then reports a lost
    // connection.
    const std::vector<Case> cases = {
        {"open network", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", 204, "", KOV_CPD_NOT_DETECTED, 204},
        {"redirect to a login page", "HTTP/1.1 302 Found\r\nLocation: http://login.example/\r\n\r\n", 204, "",
         KOV_CPD_DETECTED, 302},
        {"200 with the match text", "HTTP/1.1 200 OK\r\n\r\n<HTML>Success</HTML>", 200, "success",
         KOV_CPD_NOT_DETECTED, 200},
        {"200 without the match text, then closed", "HTTP/1.1 200 OK\r\n\r\n<html>hotel login</html>", 200,
         "Success", KOV_CPD_CONNECTION_LOST, -2},
        {"closed without an answer", "", 204, "", KOV_CPD_CONNECTION_LOST, -2},
        {"not HTTP", "welcome to the lobby\r\n\r\n", 204, "", KOV_CPD_NOT_DETECTED, -1},
    };
    size_t next = 0;
    std::string request;
    kovtest::LoopbackServer server("127.0.0.1", 80, [&](int client) {
        request = kovtest::read_http_header(client);
        kovtest::send_text(client, cases[next].answer);
    });
    ASSERT_TRUE(server.ok());
    for (next = 0; next < cases.size(); ++next) {
        const Case& c = cases[next];
        int status = -1;
        // Port 0 reaches the server on port 80, and the Host header checked below then carries no
        // port.
        int result = kov_captive_portal_detection("127.0.0.1", 0, "/generate_204", c.expected_status, c.match,
                                                  &status, 2, 2);
        EXPECT_EQ(result, c.result) << c.what;
        if (c.status == -2) {
            EXPECT_NE(status, 204) << c.what;
            // The status holds 0 after an orderly close and ECONNRESET after a reset; either can
            // occur here.
            EXPECT_TRUE(status == 0 || status == ECONNRESET) << c.what << " " << status;
        } else {
            EXPECT_EQ(status, c.status) << c.what;
        }
    }
    EXPECT_EQ(request, "GET /generate_204 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " +
                           std::string(kov_get_qv_user_agent().c_str()) + "\r\nConnection: Keep-Alive\r\n\r\n");
}

TEST_F(CaptivePortal, ConnectFailures) {
    // 77 is a marker: none of these failures may write the status, which the last check confirms.
    int status = 77;
    EXPECT_EQ(kov_captive_portal_detection("127.0.0.1", 0, "/", 204, "", &status, 2, 2), KOV_CPD_NOT_DETECTED)
        << "refused";
    std::string silent = kovtest::add_silent_peer();
    ASSERT_FALSE(silent.empty());
    EXPECT_EQ(kov_captive_portal_detection(silent.c_str(), 0, "/", 204, "", &status, 2, 1), KOV_CPD_CONNECT_TIMEOUT);
    // A set cancel event ends a connect that would wait for the time-out.
    kovplatform::Event cancel(kovplatform::EventReset::Manual, true);
    // With both time-outs at 600, only the event, set from its construction, can end this call
    // promptly.
    EXPECT_EQ(kov_captive_portal_detection(silent.c_str(), 0, "/", 204, "", &status, 600, 600, &cancel),
              KOV_CPD_CANCELLED);
    kovtest::LogCapture log(2);
    EXPECT_EQ(kov_captive_portal_detection("no-such-host.invalid", 0, "/", 204, "", &status, 2, 1),
              KOV_CPD_NOT_DETECTED);
    EXPECT_TRUE(log.contains("failed to resolve captive portal server", 2));
    EXPECT_EQ(status, 77);
}

}  // namespace
