// Batched sends and receives of the socket transport, over real loopback
// sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "kovplatform/platform_error.h"
#include "kovplatform/tunnel_transport.h"

using namespace kovplatform;

namespace {

// Two UDP sockets on 127.0.0.1 connected to each other, each owned by a
// transport.
struct UdpPair {
    std::unique_ptr<SocketTransport> a, b;
    UdpPair() {
        int fds[2];
        sockaddr_in addresses[2];
        for (int i = 0; i < 2; ++i) {
            fds[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in& address = addresses[i];
            address = {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            if (fds[i] < 0 || bind(fds[i], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                getsockname(fds[i], reinterpret_cast<sockaddr*>(&address), &length) != 0)
                throw std::runtime_error("udp socket");
        }
        for (int i = 0; i < 2; ++i)
            if (connect(fds[i], reinterpret_cast<sockaddr*>(&addresses[1 - i]), sizeof addresses[0]) != 0)
                throw std::runtime_error("udp connect");
        a = std::make_unique<SocketTransport>(TransportKind::Datagram, fds[0]);
        b = std::make_unique<SocketTransport>(TransportKind::Datagram, fds[1]);
    }
};

// Reads datagrams in batches of up to `batch` until count arrived (the
// deadline only guards against a hang).
std::vector<std::string> receive_all(TunnelTransport& transport, size_t count, size_t batch,
                                     size_t buffer_size, std::vector<size_t>* lengths_out = nullptr) {
    std::vector<std::vector<uint8_t>> storage(batch, std::vector<uint8_t>(buffer_size));
    std::vector<std::span<uint8_t>> buffers(storage.begin(), storage.end());
    std::vector<size_t> lengths(batch);
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{transport.native_handle(), POLLIN, 0};
        poll(&ready, 1, 1000);
        size_t n = transport.receive_batch(buffers, lengths);
        for (size_t i = 0; i < n; ++i) {
            if (lengths_out)
                lengths_out->push_back(lengths[i]);
            out.emplace_back(reinterpret_cast<const char*>(storage[i].data()), std::min(lengths[i], buffer_size));
        }
    }
    return out;
}

std::span<const uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(SocketTransport, DatagramBatchesKeepOrderAndReportWhatDoesNotFit) {
    UdpPair pair;
    std::vector<std::span<uint8_t>> one_buffer;
    std::vector<uint8_t> scratch(16);
    one_buffer.emplace_back(scratch);
    std::vector<size_t> one_length(1);
    EXPECT_EQ(pair.b->receive_batch(one_buffer, one_length), 0u) << "nothing waiting";

    // More frames than one system call takes, one of them too long for the
    // receiver's buffers, one too long for a datagram at all.
    std::vector<std::string> texts;
    for (int i = 0; i < 100; ++i)
        texts.push_back("frame-" + std::to_string(i));
    texts[70] = std::string(300, 'L');
    texts.insert(texts.begin() + 80, std::string(70000, 'X'));
    std::vector<std::span<const uint8_t>> frames;
    for (const std::string& text : texts)
        frames.push_back(bytes_of(text));
    std::vector<std::string> failures;
    size_t sent = pair.a->send_batch(frames, [&](const std::exception& e) { failures.emplace_back(e.what()); });
    EXPECT_EQ(sent, 100u);
    ASSERT_EQ(failures.size(), 1u) << "the oversized datagram fails alone";

    std::vector<size_t> lengths;
    std::vector<std::string> got = receive_all(*pair.b, 100, 32, 64, &lengths);
    ASSERT_EQ(got.size(), 100u);
    for (size_t i = 0; i < 100; ++i) {
        if (i == 70) {
            EXPECT_GT(lengths[i], 64u) << "a datagram longer than its buffer is marked";
            continue;
        }
        EXPECT_EQ(got[i], "frame-" + std::to_string(i));
    }
}

TEST(SocketTransport, StreamBatchesSendWholeFramesAndRefuseBatchedReceives) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    SocketTransport stream(TransportKind::Stream, fds[0]);
    std::string one = "first", two = "second";
    std::vector<std::span<const uint8_t>> frames{bytes_of(one), bytes_of(two)};
    EXPECT_EQ(stream.send_batch(frames, nullptr), 2u);
    char buffer[64];
    size_t total = 0;
    while (total < 11) {
        ssize_t n = recv(fds[1], buffer + total, sizeof buffer - total, 0);
        ASSERT_GT(n, 0);
        total += static_cast<size_t>(n);
    }
    EXPECT_EQ(std::string(buffer, total), "firstsecond");
    std::vector<uint8_t> storage(8);
    std::vector<std::span<uint8_t>> buffers{storage};
    std::vector<size_t> lengths(1);
    EXPECT_THROW(stream.receive_batch(buffers, lengths), PlatformError);
    close(fds[1]);
}

}  // namespace
