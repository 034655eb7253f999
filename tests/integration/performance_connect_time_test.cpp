// The diagnostic connect-time test against a local peer, directly and
// through a real tinyproxy, and the server texts it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "conversation_test_support.h"
#include "log_capture.h"
#include "loopback_server.h"
#include "tinyproxy_peer.h"

namespace {

// The braces zero the whole structure, so fields not set here, such as any credentials, stay
// empty.
ProxyParams proxy_at(uint16_t port) {
    ProxyParams proxy{};
    std::strcpy(proxy.host, "127.0.0.1");
    proxy.port = port;
    return proxy;
}

TEST(PerformanceTests, ConnectTimeIsMeasuredDirectlyAndThroughTheProxy) {
    kovtest::ConversationFixture f;
    // Port 0 lets the system pick a free port. The handler does nothing, since the test needs only
    // an accepted connection.
    kovtest::LoopbackServer peer("127.0.0.1", 0, [](int) {});
    {
        kovtest::LogCapture log;
        // A result of 0 stands for a failed connect, so a success has to be above it even on
        // loopback.
        EXPECT_GT(f.service->TcpConnectTimeTest("127.0.0.1", peer.port()), 0u);
        EXPECT_TRUE(log.contains("KovMS: Test tcp connect time to 127.0.0.1, Time = "));
    }
    kovtest::TinyproxyPeer::Options options;
    // The proxy is to allow connects to this one port, which makes the next port up a refused
    // target further down.
    options.connect_port = peer.port();
    kovtest::TinyproxyPeer proxy(options);
    ASSERT_TRUE(proxy.ready());
    f.service->SetProxyParams(proxy_at(proxy.port()));
    EXPECT_GT(f.service->TcpConnectTimeTest("127.0.0.1", peer.port()), 0u);
    // The time alone would look the same for a direct connect; the proxy's own log proves the way
    // taken.
    EXPECT_NE(proxy.log().find("127.0.0.1:" + std::to_string(peer.port())), std::string::npos) << proxy.log();
    // A port the proxy may not reach is no connect.
    EXPECT_EQ(f.service->TcpConnectTimeTest("127.0.0.1", static_cast<uint16_t>(peer.port() + 1)), 0u);
}

TEST(PerformanceTests, ServerTextsGiveHostAndPortOrAreRefused) {
    kovtest::ConversationFixture f;
    kovtest::LoopbackServer peer("127.0.0.1", 0, [](int) {});
    const std::string port = std::to_string(peer.port());
    // Both the bare form and a URL with scheme and path have to come down to the same host and
    // port.
    for (const std::string& server : {"127.0.0.1:" + port, "https://127.0.0.1:" + port + "/file.bin"}) {
        kovtest::LogCapture log;
        EXPECT_EQ(f.service->ServerPerformanceTestSingle(0, false, server.c_str()), 0) << server;
        EXPECT_TRUE(log.contains("KovMS: Test tcp connect time to 127.0.0.1, Time = ")) << server;
        // No ping is sent here: its results are zeros and no trace route follows.
        EXPECT_TRUE(log.contains("KovMS: pingUtil Ping result: average latency = 0 ms, jitter = 0 ms, "
                                 "packet_loss = 0 latency_min = 0 latency_max 0\n"))
            << server;
        EXPECT_TRUE(log.contains("KovMS: skip trace route test because server is not reachable\n")) << server;
        EXPECT_FALSE(log.contains("Trace route result")) << server;
    }
    // Missing hosts, ports outside 1 to 65535 or with stray letters, and unclosed or wrongly
    // followed brackets are refused with -1.
    for (const char* server : {"https://", "/path", "host:0", "host:70000", "host:12a", "[::1", "[::1]x"}) {
        // A new capture for each text, so an earlier refusal cannot satisfy the check.
        kovtest::LogCapture log;
        EXPECT_EQ(f.service->ServerPerformanceTestSingle(0, true, server), -1) << server;
        EXPECT_TRUE(log.contains("wrong server: ")) << server;
    }
}

}  // namespace
