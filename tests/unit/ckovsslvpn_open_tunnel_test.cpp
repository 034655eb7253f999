// The SSL tunnel's start exchange over scripted send and receive: the
// gateway's answer reaches the log escaped, whatever it holds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tunnel/CKovSslVPN.h"
#include "log_capture.h"

namespace {

class StartExchange : public CKovSslVPN {
public:
    StartExchange() : CKovSslVPN(nullptr) { m_tunnelPath = "/ssl-tunnel-connect.sslvpn"; }
    // The answer arrives in one read; the exchange's result.
    int Run(const std::string& answer, std::string* leftover) {
        bool given = false;
        KovSecretText request;
        if (!ShortRequest("alice", "cookie", request))
            return -3;
        std::string head;
        return OpenTunnel(
            request, 5, TunnelAnswerForm{}, [](const std::string&) { return 0; },
            [&](char* buffer, int room) {
                // The second read fails, so an exchange that wants more than the one answer ends
                // instead of waiting.
                if (given)
                    return -1;
                given = true;
                // Cut to the room offered, so the copy cannot run past the caller's buffer; any
                // rest is dropped.
                const size_t n = answer.size() < static_cast<size_t>(room) ? answer.size() : static_cast<size_t>(room);
                std::memcpy(buffer, answer.data(), n);
                return static_cast<int>(n);
            },
            &head, leftover);
    }
};

TEST(SslTunnelStart, TheGatewaysAnswerIsLoggedEscaped) {
    const struct {
        const char* answer;
        int result;
    } cases[] = {
        {"HTTP/1.1 500 Oops\r\n(T1) Error  forged line\r\n\r\n", -1},
        {"START_TUNNEL\n(T1) Error  forged line", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        kovtest::LogCapture log;
        StartExchange tunnel;
        std::string leftover;
        EXPECT_EQ(tunnel.Run(c.answer, &leftover), c.result);
        const std::string all = log.all();
        // The first search is for a backslash followed by the letter n, the second for a real line
        // break. Together they show that the forged text stayed inside its log line.
        EXPECT_NE(all.find("\\n(T1) Error  forged line"), std::string::npos) << all;
        EXPECT_EQ(all.find("\n(T1)"), std::string::npos) << all;
    }
}

TEST(SslTunnelStart, StartTunnelWithFramesBehindIsAccepted) {
    StartExchange tunnel;
    std::string leftover;
    // The literal is split because "\x4d" would otherwise take the hex digits of "abcd" into its
    // escape. The length is 4 + 4 = 8.
    const std::string frame("\x1a\x2b\x3c\x4d" "abcd", 8);
    EXPECT_EQ(tunnel.Run("START_TUNNEL" + frame, &leftover), 0);
    // The bytes read after the word START_TUNNEL are handed back unchanged, so tunnel data that
    // arrives in the same read is not lost.
    EXPECT_EQ(leftover, frame);
}

}  // namespace
