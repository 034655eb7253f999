#pragma once
// Traffic for the TUN benchmark: UDP sockets, a sink that counts the
// datagrams it receives, and a flood that sends batches as fast as the
// socket takes them. Both run on a thread of their own until destroyed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <thread>
#include <vector>

namespace kovbench {

inline constexpr size_t kBatch = 32;        // the packet loop's batch
inline constexpr size_t kPacket = 1400;     // inner packets, the tunnel's MTU
inline constexpr size_t kDatagram = 2048;   // room for any datagram here

inline sockaddr_in address_of(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Binds fd to ip:port (port 0: any) and, when peer is given, connects it;
// large buffers. The descriptor; aborts on failure (a broken set-up).
inline int prepare_udp(int fd, const char* ip, uint16_t port, const sockaddr_in* peer = nullptr) {
    int size = 4 << 20, on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    sockaddr_in a = address_of(ip, port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        abort();
    if (peer && connect(fd, reinterpret_cast<const sockaddr*>(peer), sizeof *peer) != 0)
        abort();
    return fd;
}

inline uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

// Counts the datagrams arriving on a socket (which it closes).
class UdpSink {
public:
    explicit UdpSink(int fd) : fd_(fd) {
        timeval wait{0, 50000};  // how soon the thread sees the stop
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        thread_ = std::thread([this] { run(); });
    }
    ~UdpSink() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint64_t count() const { return count_.load(std::memory_order_relaxed); }

private:
    void run() {
        std::vector<uint8_t> storage(kBatch * kDatagram);
        mmsghdr messages[kBatch];
        iovec vectors[kBatch];
        while (!stop_) {
            for (size_t i = 0; i < kBatch; ++i) {
                vectors[i] = {storage.data() + i * kDatagram, kDatagram};
                messages[i] = {};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            int n = recvmmsg(fd_, messages, kBatch, MSG_WAITFORONE, nullptr);
            if (n > 0)
                count_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> count_{0};
    std::thread thread_;
};

// Sends batches on a connected socket (which it closes) while it runs: fill
// writes the next batch's datagrams into the buffers and gives their lengths.
class UdpFlood {
public:
    using Fill = std::function<void(std::span<std::vector<uint8_t>> buffers, std::span<size_t> lengths)>;
    UdpFlood(int fd, Fill fill) : fd_(fd), fill_(std::move(fill)) { thread_ = std::thread([this] { run(); }); }
    ~UdpFlood() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    void pause(bool paused) { paused_ = paused; }

private:
    void run() {
        std::vector<std::vector<uint8_t>> buffers(kBatch, std::vector<uint8_t>(kDatagram));
        size_t lengths[kBatch];
        mmsghdr messages[kBatch];
        iovec vectors[kBatch];
        while (!stop_) {
            if (paused_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            fill_(buffers, lengths);
            for (size_t i = 0; i < kBatch; ++i) {
                vectors[i] = {buffers[i].data(), lengths[i]};
                messages[i] = {};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            // What the path cannot take is dropped on the way and not counted.
            sendmmsg(fd_, messages, kBatch, MSG_DONTWAIT);
        }
    }

    int fd_;
    Fill fill_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::thread thread_;
};

// An IPv4 UDP packet of length bytes from src to dst:port (checksummed
// header, no UDP checksum).
inline std::vector<uint8_t> udp_packet(size_t length, const char* src, const char* dst, uint16_t port) {
    std::vector<uint8_t> p(length, 0x5a);
    const uint8_t header[20] = {0x45, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 1, 0x40, 0,
                                64, 17, 0, 0};
    std::memcpy(p.data(), header, sizeof header);
    inet_pton(AF_INET, src, p.data() + 12);
    inet_pton(AF_INET, dst, p.data() + 16);
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    p[10] = static_cast<uint8_t>(~sum >> 8);
    p[11] = static_cast<uint8_t>(~sum);
    const size_t udp = length - 20;
    const uint8_t udp_header[8] = {0x23, 0x28, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port),
                                   static_cast<uint8_t>(udp >> 8), static_cast<uint8_t>(udp), 0, 0};
    std::memcpy(p.data() + 20, udp_header, sizeof udp_header);
    return p;
}

}  // namespace kovbench
