/*
 * Checks that one cancel() ends two sends running on different threads of the same client. The
 * loopback server reads each request but sends no reply, so neither send can succeed, and
 * send_code turns the resulting PlatformError into a number the test can compare.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kovplatform/http_client.h"
#include "loopback_server.h"

using namespace kovplatform;
using namespace std::chrono_literals;

namespace {

// A server that reads the request and never answers (until the client goes).
void hold(int client) {
    kovtest::read_http_header(client);
    char byte;
    // Bounds each recv to five seconds, so the handler also ends on silence, not only on a closed
    // connection (0) or an error (-1).
    timeval timeout{5, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    while (recv(client, &byte, 1, 0) > 0) {
    }
}

uint32_t send_code(HttpClient& client, const std::string& uri) {
    try {
        client.send({HttpMethod::Get, uri, {}, "", ""});
    } catch (const PlatformError& error) {
        return error.code();
    }
    return 0;
}

TEST(HttpClientCancel, CancelFromAnotherThreadEndsEverySendInProgress) {
    kovtest::LoopbackServer server("127.0.0.1", 0, hold);
    ASSERT_TRUE(server.ok());
    std::string uri = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    HttpClientFilter filter;
    filter.receive_timeout = 120s;
    HttpClient client(filter);

    std::atomic<uint32_t> other_code{0};
    auto start = std::chrono::steady_clock::now();
    std::thread other([&] { other_code = send_code(client, uri); });
    std::thread canceller([&] {
        // One accepted connection is enough: a send still starting when cancel() runs must fail as
        // well, because the client stays cancelled.
        while (server.accepted() == 0)
            std::this_thread::sleep_for(5ms);
        client.cancel();
    });
    uint32_t code = send_code(client, uri);
    canceller.join();
    other.join();
    EXPECT_EQ(code, kHttpErrorCancelled);
    EXPECT_EQ(other_code, kHttpErrorCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // well before the receive time-out
    // Like a cancellation token, the client stays cancelled.
    EXPECT_EQ(send_code(client, uri), kHttpErrorCancelled);
}

}  // namespace
