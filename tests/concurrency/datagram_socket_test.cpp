// The platform's datagram socket on loopback: the receive thread hands each
// datagram to the handler, errors become the error status, and once the
// handler is removed the datagrams stay for whoever reads the transport.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "kovplatform/datagram_socket.h"
#include "kovplatform/platform_error.h"
#include "test_support.h"

namespace {

using kovplatform::DatagramSocket;

// A UDP socket on loopback playing the gateway.
class LoopbackPeer {
public:
    LoopbackPeer() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackPeer() { close(fd_); }
    uint16_t port() const { return port_; }
    // Receives one datagram and remembers who sent it.
    std::string receive() {
        char buffer[4096];
        socklen_t length = sizeof client_;
        ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&client_), &length);
        return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
    }
    void reply(const std::string& data) {
        sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&client_), sizeof client_);
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    sockaddr_in client_{};
};

struct Received {
    std::mutex lock;
    std::vector<std::string> datagrams;
    size_t size() {
        std::lock_guard guard(lock);
        return datagrams.size();
    }
};

std::span<const uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(DatagramSocket, HandsEachDatagramToTheHandlerUntilRemoved) {
    LoopbackPeer peer;
    DatagramSocket socket;
    EXPECT_THROW(socket.set_message_handler([](auto) {}), kovplatform::PlatformError);  // not connected
    socket.connect("127.0.0.1", std::to_string(peer.port()));
    EXPECT_THROW(socket.connect("127.0.0.1", std::to_string(peer.port())), kovplatform::PlatformError);
    Received received;
    socket.set_message_handler([&](std::span<const uint8_t> d) {
        std::lock_guard guard(received.lock);
        received.datagrams.emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
    });
    EXPECT_THROW(socket.set_message_handler([](auto) {}), kovplatform::PlatformError);  // one at a time

    socket.send(bytes("hello"));
    ASSERT_EQ(peer.receive(), "hello");
    peer.reply("one");
    peer.reply("two");
    peer.reply(std::string(3000, 'x'));  // longer than the handler takes
    ASSERT_TRUE(kovtest::wait_until([&] { return received.size() == 3; }));
    EXPECT_EQ(received.datagrams[0], "one");
    EXPECT_EQ(received.datagrams[1], "two");
    EXPECT_EQ(received.datagrams[2], std::string(DatagramSocket::kMaxDatagram, 'x'));
    EXPECT_EQ(socket.error_status(), 0);

    // Removed: nothing more is taken; the next datagram waits for the
    // transport's reader (the VPN channel after the hand-over).
    socket.remove_message_handler();
    EXPECT_FALSE(socket.has_message_handler());
    peer.reply("for the channel");
    auto transport = socket.transport();
    ASSERT_TRUE(transport);
    uint8_t buffer[64];
    std::optional<size_t> length;
    ASSERT_TRUE(kovtest::wait_until([&] {
        length = transport->receive(buffer);
        return length.has_value();
    }));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), *length), "for the channel");
    EXPECT_EQ(received.size(), 3u);
    // Sends still go out after the hand-over, whole.
    socket.send(bytes("keep-alive"));
    EXPECT_EQ(peer.receive(), "keep-alive");
}

TEST(DatagramSocket, ReceiveErrorsBecomeTheErrorStatus) {
    // A port nobody listens on: the kernel answers the send with "port
    // unreachable", which the next receive reports.
    uint16_t port = 0;
    {
        LoopbackPeer gone;
        port = gone.port();
    }
    DatagramSocket socket;
    socket.connect("127.0.0.1", std::to_string(port));
    std::atomic<int> reported{0};
    socket.set_message_handler([](auto) {}, [&](int status) { reported = status; });
    socket.send(bytes("anyone?"));
    ASSERT_TRUE(kovtest::wait_until([&] { return reported.load() != 0; }));
    EXPECT_EQ(reported.load(), ECONNREFUSED);
    EXPECT_EQ(socket.error_status(), ECONNREFUSED);
}

TEST(DatagramSocket, HandlerMayRemoveItself) {
    LoopbackPeer peer;
    DatagramSocket socket;
    socket.connect("127.0.0.1", std::to_string(peer.port()));
    std::atomic<int> calls{0};
    socket.set_message_handler([&](auto) {
        ++calls;
        socket.remove_message_handler();
    });
    socket.send(bytes("x"));
    peer.receive();
    peer.reply("first");
    ASSERT_TRUE(kovtest::wait_until([&] { return calls.load() == 1; }));
    ASSERT_TRUE(kovtest::wait_until([&] { return !socket.has_message_handler(); }));
    // A new handler after the old one removed itself.
    Received received;
    socket.set_message_handler([&](std::span<const uint8_t> d) {
        std::lock_guard guard(received.lock);
        received.datagrams.emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
    });
    peer.reply("second");
    ASSERT_TRUE(kovtest::wait_until([&] { return received.size() == 1; }));
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace
