#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kov_log.h"
#include "kov_server_msg.h"
#include "log_capture.h"

namespace {

TEST(ServerMsg, NamesReadWithoutRegardToCase) {
    EXPECT_EQ(kov_server_msg("STATUS"), KOV_SERVER_STATUS);
    EXPECT_EQ(kov_server_msg("Portal"), KOV_SERVER_PORTAL);
    EXPECT_EQ(kov_server_msg("proxy-update"), KOV_SERVER_PROXY_UPDATE);
    EXPECT_EQ(kov_server_msg("webview-enforcer-exception-set"), 68);
}

TEST(ServerMsg, SentOnlyAndUnknownNamesGiveNineWithALogLine) {
    std::vector<std::string> lines;
    {
        kovtest::LogCapture capture(kovtest::LogCapture::keep_level);
        EXPECT_EQ(kov_server_msg("lock-down-notification"), KOV_SERVER_UNKNOWN);
        EXPECT_EQ(kov_server_msg("unknown"), KOV_SERVER_UNKNOWN);
        EXPECT_EQ(kov_server_msg(""), KOV_SERVER_UNKNOWN);
        lines = capture.messages();
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "unknown message lock-down-notification found\n");
}

TEST(ServerMsg, WrittenNames) {
    EXPECT_STREQ(kov_server_msg_name(41), "unknown");
    EXPECT_STREQ(kov_server_msg_name(44), "kov-fips-initialization-status");
    EXPECT_STREQ(kov_server_msg_name(69), "unknown");
    EXPECT_STREQ(kov_server_msg_name(-1), "unknown");
    EXPECT_STREQ(kov_server_msg_name(9), "unknown");
}

TEST(ServerMsg, EveryWrittenNameReadsBackToItsCode) {
    const int receive_only[] = {30, 31, 41, 67};
    const int send_only[] = {34, 35, 42, 44, 63};
    for (int code = 0; code < KOV_SERVER_KIND_COUNT; ++code) {
        const char* name = kov_server_msg_name(code);
        bool only_received = std::find(std::begin(receive_only), std::end(receive_only), code) != std::end(receive_only);
        bool only_sent = std::find(std::begin(send_only), std::end(send_only), code) != std::end(send_only);
        if (code == 9 || only_received) {
            EXPECT_STREQ(name, "unknown") << code;
        } else if (only_sent) {
            EXPECT_EQ(kov_server_msg(name), KOV_SERVER_UNKNOWN) << code;
        } else {
            EXPECT_EQ(kov_server_msg(name), code) << name;
        }
    }
}

}  // namespace
