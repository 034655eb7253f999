/*
 * Exercises kov_connect_socket and its helpers over real sockets: through tinyproxy, through a
 * scripted fake proxy, directly, and towards a peer that never answers. Each networked case runs
 * in a private namespace, where the fixed ports are free and unused ones refuse at once. A
 * connected socket is proved by a round trip to an echo server or by the bytes that arrive on it,
 * not by its descriptor alone. The out-parameters are preloaded with marker values in many cases,
 * so that a check can tell a written result from an untouched one. The stop query is global state,
 * which the fixture clears after each test.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "kov_base64.h"
#include "kov_connect.h"
#include "kov_http_proxy.h"
#include "kov_name_utils.h"
#include "kov_process_texts.h"
#include "kov_util.h"
#include "log_capture.h"
#include "loopback_server.h"
#include "netns.h"
#include "test_support.h"
#include "tinyproxy_peer.h"

namespace {

constexpr uint16_t kProxyPort = 18080;
// The tinyproxy log checks spell this port out as 19443, so both must change together.
constexpr uint16_t kTargetPort = 19443;

// Zero-initialised, so fields not set here stay zero. With an empty user the request carries no
// Proxy-Authorization header, which the fake-proxy test checks.
ProxyParams proxy_record(const char* host, const char* user = "", const char* password = "") {
    ProxyParams proxy{};
    kov_strlcpy(proxy.host, host, sizeof proxy.host);
    kov_strlcpy(proxy.user, user, sizeof proxy.user);
    kov_strlcpy(proxy.password, password, sizeof proxy.password);
    proxy.port = kProxyPort;
    return proxy;
}

// Answers "echo:" and the first message of each connection.
void echo_once(int client) {
    char buffer[256];
    // Bounds the wait for a client that connects but sends nothing; the handler then returns
    // without an answer.
    timeval timeout{3, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ssize_t n = recv(client, buffer, sizeof buffer, 0);
    if (n > 0)
        kovtest::send_text(client, "echo:" + std::string(buffer, static_cast<size_t>(n)));
}

// One recv is enough for these short messages: "ping" comes back as the 9 bytes "echo:ping". A
// closed connection or an error gives an empty string, which fails the caller's comparison.
std::string exchange(int socket, const std::string& message) {
    kovtest::send_text(socket, message);
    char buffer[256];
    ssize_t n = recv(socket, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

class Connect : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kovtest::enter_private_network())
            GTEST_SKIP() << "no right to create a network namespace";
        kov_strlcpy(kov_app_version, "6.1.0", sizeof kov_app_version);
        // Together with the application version this determines the user agent, which one test
        // compares with a literal.
        kov_strlcpy(kov_os_version, "Linux-1.0.15063.0", sizeof kov_os_version);
    }
    // Runs even after a failed ASSERT. A query left answering true would make later tests'
    // connects end as stopped.
    void TearDown() override { kov_set_tunnel_stopping_query(nullptr); }
};

TEST_F(Connect, ThroughTinyproxyOverIpv4AndIpv6) {
    kovtest::LoopbackServer target4("127.0.0.1", kTargetPort, echo_once);
    kovtest::LoopbackServer target6("::1", kTargetPort, echo_once);
    kovtest::TinyproxyPeer proxy(kProxyPort, kTargetPort);
    ASSERT_TRUE(target4.ok() && target6.ok() && proxy.ready());

    struct Case {
        const char* proxy_host;
        const char* destination;
        int connect_timeout;
    };
    kovtest::LogCapture messages(7);
    // IPv6 literals are accepted with and without brackets, for the proxy as well as the
    // destination. A connect time-out of 0 takes the path without waits, so it is paired with both
    // address families.
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", 3}, {"[::1]", "127.0.0.1", 3}, {"::1", "::1", 0},
        {"localhost", "[::1]", 3},     {"127.0.0.1", "127.0.0.1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.proxy_host) + " -> " + c.destination);
        ProxyParams record = proxy_record(c.proxy_host);
        // error starts at 99, so the 0 expected below must have been written by the call.
        int status = 0, error = 99;
        uint32_t elapsed = 0;
        int s = kov_connect_socket(c.destination, kTargetPort, &record, &status, KOV_PROTO_TCP, 5,
                                   c.connect_timeout, 0, 0, &error, &elapsed, 0);
        ASSERT_GE(s, 0) << messages.all();
        EXPECT_EQ(status, 200);
        EXPECT_EQ(error, 0);
        // Even a loopback connect that takes next to no time must report at least 1.
        EXPECT_GE(elapsed, 1u);
        EXPECT_EQ(exchange(s, "ping"), "echo:ping");
        close(s);
    }
    std::string log = proxy.log();
    EXPECT_NE(log.find("CONNECT 127.0.0.1:19443 HTTP/1.1"), std::string::npos) << log;
    // The destination "::1" was given bare in one case, yet the CONNECT line must have it in
    // brackets, or its last colon could not be told from the one before the port.
    EXPECT_NE(log.find("CONNECT [::1]:19443 HTTP/1.1"), std::string::npos) << log;
    EXPECT_NE(log.find("Connect (file descriptor"), std::string::npos) << log;
}

TEST_F(Connect, TinyproxyBasicAuthenticationAndRefusedPort) {
    kovtest::LoopbackServer target("127.0.0.1", kTargetPort, echo_once);
    kovtest::TinyproxyPeer proxy(kProxyPort, kTargetPort, "alice", "s3cret");
    ASSERT_TRUE(target.ok() && proxy.ready());
    kovtest::LogCapture log(7);

    struct Case {
        const char* user;
        const char* password;
        uint16_t port;
        int result_ok;
        int status;
    };
    // Only a 407 is passed on as a status of its own; other refusals become -1. The last row has
    // valid credentials but a port other than the one the proxy was set up with, so the refusal
    // concerns the port.
    const Case cases[] = {
        {"", "", kTargetPort, false, 407},
        {"alice", "", kTargetPort, false, 407},
        {"alice", "wrong", kTargetPort, false, -1},  // tinyproxy answers 401
        {"alice", "s3cret", kTargetPort, true, 200},
        {"alice", "s3cret", 22, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + ":" + c.password + " port " + std::to_string(c.port));
        ProxyParams record = proxy_record("127.0.0.1", c.user, c.password);
        int status = 0;
        int s = kov_connect_socket("127.0.0.1", c.port, &record, &status, KOV_PROTO_TCP, 5, 3, 0, 0, nullptr,
                                   nullptr, 0);
        EXPECT_EQ(s >= 0, c.result_ok);
        EXPECT_EQ(status, c.status) << log.all();
        if (s >= 0) {
            EXPECT_EQ(exchange(s, "authorised"), "echo:authorised");
            close(s);
        }
    }
    // The capture spans all the rows, including the one that authenticates successfully, so every
    // use of the right password is covered.
    EXPECT_FALSE(log.contains("s3cret")) << "the proxy password must never be logged";
    EXPECT_FALSE(log.contains("YWxpY2U6czNjcmV0")) << "nor its Base64 form";
}

// A recording peer in the proxy's place: the request as it goes on the wire,
// and answers no real proxy gives on demand.
TEST_F(Connect, RequestOnTheWireAndUnusualAnswers) {
    // These variables are declared before the server because its handler refers to them: locals
    // are destroyed in reverse order, so they outlive it.
    std::string request;
    std::atomic<int> mode{0};
    // Case 0 keeps its connection open, silent, until the client's call has
    // returned; it gives up only at a safety deadline no passing run reaches.
    std::atomic<bool> call_returned{false};
    std::atomic<bool> held_to_the_end{false};
    std::atomic<bool> case0_done{false};
    kovtest::LoopbackServer fake("127.0.0.1", kProxyPort, [&](int client) {
        request = kovtest::read_http_header(client);
        // The mode is read after the request has arrived, so the test must set it before it starts
        // the call.
        switch (mode.load()) {
        case 0:  // status line with 407 and nothing more: decided at once
            kovtest::send_text(client, "HTTP/1.1 407 ");
            held_to_the_end = kovtest::wait_until([&] { return call_returned.load(); }, std::chrono::seconds(90));
            case0_done = true;
            break;
        case 1:  // "200" elsewhere than in the status line does not count
            kovtest::send_text(client, "HTTP/1.1 403 Forbidden\r\nX-Id: 200\r\n\r\n");
            break;
        case 2:  // the tunnel's first bytes follow the header and stay unread
            kovtest::send_text(client, "HTTP/1.1 200 Connection established\r\n\r\nHELLO");
            // Delays the close, so the client can read the tunnel bytes from a connection that is
            // still open.
            usleep(200 * 1000);
            break;
        case 3:  // a header that never ends
            // The status line says 200, but without a blank line the header is never complete, so
            // the call must fail with status -1 instead of handing out a socket.
            kovtest::send_text(client, "HTTP/1.1 200 OK\r\n" + std::string(9000, 'x'));
            usleep(200 * 1000);
            break;
        default:  // closed before any answer
            break;
        }
    });
    ASSERT_TRUE(fake.ok());
    ProxyParams record = proxy_record("127.0.0.1", "alice", "pa:ss");

    int status = 0;
    // A receive time-out longer than the peer's safety deadline: only a
    // decision on the status line alone returns while the peer still holds
    // the connection.
    int s = kov_connect_socket("fd00::1", 443, &record, &status, KOV_PROTO_TCP, 120, 3, 0, 0, nullptr, nullptr, 0);
    // Releases the handler of case 0. Had the call waited for more input, the handler would have
    // given up after 90 seconds, inside the 120-second receive time-out, and left held_to_the_end
    // false.
    call_returned = true;
    EXPECT_EQ(s, -1);
    EXPECT_EQ(status, 407);
    // The handler sets held_to_the_end before case0_done, so this wait must come before the flag
    // is read. It also keeps mode unchanged until case 0 is over.
    ASSERT_TRUE(kovtest::wait_until([&] { return case0_done.load(); }, std::chrono::seconds(120)));
    EXPECT_TRUE(held_to_the_end) << "the call waited for more than the status line";

    char auth[64];
    // 11 is the length of "alice:pa:ss": 5 for the user, 1 for the separator and 5 for the
    // password, whose own colon is sent as it is. The Base64 form takes 16 characters, well within
    // the buffer.
    kov_base64_encode(auth, "alice:pa:ss", 11);
    std::string expected = "CONNECT [fd00::1]:443 HTTP/1.1\r\nHost: [fd00::1]\r\nUser-Agent: " +
                           std::string(kov_get_qv_user_agent().c_str()) +
                           "\r\nProxy-Connection: keep-alive\r\nProxy-Authorization: Basic " + auth + "\r\n\r\n";
    EXPECT_EQ(request, expected);
    EXPECT_EQ(kov_get_qv_user_agent(), "KOV Tavro/6.1.0 (Microsoft Windows UWP Linux-1.0.15063.0)");

    mode = 1;
    record = proxy_record("127.0.0.1");
    // Reset so that the -1 expected below comes from this call and not from the one before.
    status = 0;
    EXPECT_EQ(kov_connect_socket("gw.example.com", 443, &record, &status, KOV_PROTO_TCP, 5, 3, 0, 0, nullptr, nullptr,
                                 0),
              -1);
    EXPECT_EQ(status, -1);
    // rfind with position 0 can match only at the start, so this tests the prefix of the request.
    EXPECT_EQ(request.rfind("CONNECT gw.example.com:443 HTTP/1.1\r\nHost: gw.example.com\r\n", 0), 0u) << request;
    EXPECT_EQ(request.find("Proxy-Authorization"), std::string::npos);

    mode = 2;
    s = kov_connect_socket("gw.example.com", 443, &record, &status, KOV_PROTO_TCP, 5, 3, 0, 0, nullptr, nullptr, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(status, 200);
    // Zero-filled and read with one byte to spare, so the text stays terminated for the string
    // comparison.
    char buffer[16] = {};
    // The call must stop reading exactly at the blank line. Any byte it took beyond that would be
    // lost to the caller's tunnel protocol.
    EXPECT_EQ(recv(s, buffer, sizeof buffer - 1, 0), 5);
    EXPECT_STREQ(buffer, "HELLO");
    close(s);

    mode = 3;
    status = 0;
    EXPECT_EQ(kov_connect_socket("gw.example.com", 443, &record, &status, KOV_PROTO_TCP, 5, 3, 0, 0, nullptr, nullptr,
                                 0),
              -1);
    EXPECT_EQ(status, -1);

    mode = 4;
    status = 12345;
    EXPECT_EQ(kov_connect_socket("gw.example.com", 443, &record, &status, KOV_PROTO_TCP, 5, 3, 0, 0, nullptr, nullptr,
                                 0),
              -1);
    EXPECT_EQ(status, 12345) << "no answer, no status";
}

TEST_F(Connect, DirectConnectResults) {
    kovtest::LoopbackServer target("127.0.0.1", kTargetPort, echo_once);
    ASSERT_TRUE(target.ok());
    struct Case {
        const char* host;
        uint16_t port;
        int connect_timeout;
        bool connected;
        int error;
    };
    // A refused connect leaves the error at 0; only a failed resolution or a time-out has a code.
    // Port 9 refuses because nothing in the namespace listens on it.
    const Case cases[] = {
        {"127.0.0.1", kTargetPort, 3, true, 0},
        {"localhost", kTargetPort, 0, true, 0},  // a name is resolved also without waits
        {"127.0.0.1", 9, 3, false, 0},           // refused: not a time-out
        {"127.0.0.1", 9, 0, false, 0},
        {"::1", 9, 3, false, 0},
        {"no-such-host.invalid", kTargetPort, 3, false, KOV_CONNECT_ERROR_RESOLVE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port) + " waits " +
                     std::to_string(c.connect_timeout));
        int error = 99;
        int s = kov_connect_socket(c.host, c.port, nullptr, nullptr, KOV_PROTO_TCP, 5, c.connect_timeout, 0, 0,
                                   &error, nullptr, 0);
        EXPECT_EQ(s >= 0, c.connected);
        EXPECT_EQ(error, c.error);
        if (s >= 0) {
            EXPECT_EQ(exchange(s, "direct"), "echo:direct");
            close(s);
        }
    }
}

// The caller readies the socket (the tunnel marks it) before it connects.
TEST_F(Connect, PrepareSeesTheSocketBeforeItConnects) {
    kovtest::LoopbackServer target("127.0.0.1", kTargetPort, echo_once);
    ASSERT_TRUE(target.ok());
    for (const int protocol : {KOV_PROTO_TCP, KOV_PROTO_UDP}) {
        SCOPED_TRACE(protocol == KOV_PROTO_TCP ? "TCP" : "UDP");
        // Collects each call of the callback, so the comparison below proves that it ran exactly
        // once and on the socket that is returned.
        std::vector<int> prepared;
        int peer_error = 0;
        int s = kov_connect_socket("127.0.0.1", kTargetPort, nullptr, nullptr, protocol, 5, 3, 0, 0, nullptr, nullptr,
                                   0, [&](int socket) {
                                       prepared.push_back(socket);
                                       sockaddr_storage peer{};
                                       socklen_t length = sizeof peer;
                                       // getpeername fails with ENOTCONN until the socket has a
                                       // peer. Had the connect come first, it would succeed and
                                       // peer_error would stay 0. UDP needs no listener for this,
                                       // since its connect merely sets the peer address.
                                       if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
                                           peer_error = errno;
                                   });
        ASSERT_GE(s, 0);
        EXPECT_EQ(prepared, std::vector<int>{s});
        EXPECT_EQ(peer_error, ENOTCONN);
        close(s);
    }
}

TEST_F(Connect, SilentPeerTimesOutAndStoppingEndsTheWait) {
    std::string silent = kovtest::add_silent_peer();
    ASSERT_FALSE(silent.empty());
    int error = 0;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(kov_connect_socket(silent.c_str(), 443, nullptr, nullptr, KOV_PROTO_TCP, 5, 1, 0, 0, &error, nullptr, 0),
              -1);
    EXPECT_EQ(error, KOV_CONNECT_ERROR_TIMEOUT);
    // The lower bound shows that the call really waited. It sits a little under the 1-second
    // time-out to allow for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));

    // Answers true from the start, so the 30-second wait below must end early with its own result
    // code.
    kov_set_tunnel_stopping_query([] { return true; });
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(443);
    inet_pton(AF_INET, silent.c_str(), &address.sin_addr);
    // Built by hand to bypass name resolution. Zero-initialisation leaves ai_next null, so the
    // list has a single address.
    addrinfo entry{};
    entry.ai_family = AF_INET;
    entry.ai_addr = reinterpret_cast<sockaddr*>(&address);
    entry.ai_addrlen = sizeof address;
    error = 99;
    EXPECT_EQ(kov_util_connect_server(s, &entry, 30, &error, nullptr), KOV_CONNECT_STOPPING);
    // Stopping is not reported as an error: the 99 is overwritten with 0.
    EXPECT_EQ(error, 0);
    close(s);
}

// UDP never goes through an HTTP proxy: the datagram reaches the destination.
TEST_F(Connect, UdpGoesDirectEvenWithAProxy) {
    int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays 0, so the kernel picks a free one in bind; getsockname reads it back for the
    // connect.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
    // Nothing listens on the proxy port in this test, so an attempt to go through the proxy could
    // not succeed.
    ProxyParams record = proxy_record("127.0.0.1");
    int s = kov_connect_socket("127.0.0.1", ntohs(address.sin_port), &record, nullptr, KOV_PROTO_UDP, 5, 3, 0, 0,
                               nullptr, nullptr, 1);
    ASSERT_GE(s, 0);
    int nodelay = 1;
    socklen_t size = sizeof nodelay;
    // A TCP-level option cannot be read from a UDP socket, so the failure of getsockopt tells the
    // socket type.
    EXPECT_NE(getsockopt(s, IPPROTO_TCP, 1 /* TCP_NODELAY */, &nodelay, &size), 0) << "not a TCP socket";
    EXPECT_EQ(send(s, "datagram", 8, 0), 8);
    char buffer[16] = {};
    // Makes a lost datagram fail the test after 2 seconds instead of blocking it for good.
    timeval timeout{2, 0};
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    EXPECT_EQ(recv(receiver, buffer, sizeof buffer, 0), 8);
    close(s);
    close(receiver);
}

TEST_F(Connect, CheckRead) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_EQ(kov_socket_check_read(pair[0], nullptr), 0);
    send(pair[1], "x", 1, 0);
    EXPECT_EQ(kov_socket_check_read(pair[0], nullptr), 1);
    close(pair[1]);
    // The test itself never reads the "x", so the closed peer must be reported as -2 whatever
    // became of that byte.
    EXPECT_EQ(kov_socket_check_read(pair[0], nullptr), -2);
    close(pair[0]);
    // Nothing may open a descriptor between the close and this check, or the number could be
    // reused and the call would see a live file.
    EXPECT_EQ(kov_socket_check_read(pair[0], nullptr), -1);
}

}  // namespace
