#pragma once
// Traffic for the TUN benchmark: UDP sockets, a sink that counts the
// datagrams it receives and how far out of order their numbers came, and a
// flood that sends numbered batches as fast as the socket takes them. Both
// run on threads of their own until destroyed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "arrival_order.h"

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

// Where a datagram carries the number its sender gave it.
enum class Numbering {
    Payload,       // the first 8 bytes (host order) of a UDP payload, the stream's tag in the next 8
    InnerPayload,  // the same, in the UDP packet the datagram carries (past 28 bytes of headers)
    EspSequence,   // the ESP sequence number (bytes 4-7, network order) of an ESP datagram, the
                   // SPI (bytes 0-3) its tag
};

// The numbered packets a sink follows: where their numbers are and the tag
// that tells them from other traffic (a packet of the side before, still
// queued at the sink, belongs to another stream); inner_tag: that of the
// packets inside ESP datagrams.
struct Stream {
    Numbering numbering = Numbering::Payload;
    uint64_t tag = 0;
    uint64_t inner_tag = 0;
};

// Writes a packet's number and its stream's tag at at (16 bytes, host
// order, as datagram_number reads them).
inline void put_number(uint8_t* at, uint64_t number, uint64_t tag) {
    std::memcpy(at, &number, sizeof number);
    std::memcpy(at + sizeof number, &tag, sizeof tag);
}

// The number of a datagram of the stream numbered and tagged so; false when
// it carries none (too short, another tag).
inline bool datagram_number(Numbering numbering, uint64_t tag, const uint8_t* data, size_t length,
                            uint64_t& number) {
    switch (numbering) {
    case Numbering::Payload:
    case Numbering::InnerPayload: {
        const size_t at = numbering == Numbering::Payload ? 0 : 28;
        uint64_t carried = 0;
        if (length < at + sizeof number + sizeof carried)
            return false;
        std::memcpy(&number, data + at, sizeof number);
        std::memcpy(&carried, data + at + sizeof number, sizeof carried);
        return carried == tag;
    }
    case Numbering::EspSequence: {
        if (length < 8)
            return false;
        const uint64_t spi = uint64_t{data[0]} << 24 | uint64_t{data[1]} << 16 | uint64_t{data[2]} << 8 | data[3];
        number = uint64_t{data[4]} << 24 | uint64_t{data[5]} << 16 | uint64_t{data[6]} << 8 | data[7];
        return spi == tag;
    }
    }
    return false;
}

// Opens an ESP datagram in place: the inner packet and its length, or null
// when it does not open.
using EspOpener = std::function<const uint8_t*(uint8_t* datagram, size_t length, size_t& inner_length)>;

// The order of one window at a sink: of the datagrams' numbers and, for ESP
// datagrams where the sink can open them, of the numbers of the packets
// inside (by_inner).
struct SinkWindow {
    ArrivalOrder by_number;
    ArrivalOrder by_inner;
};

// Counts the datagrams arriving on a socket (which it closes), and in
// windows (take_window) how far out of order their numbers came; given an
// opener, it also opens ESP datagrams to read the number inside.
class UdpSink {
public:
    explicit UdpSink(int fd, EspOpener opener = nullptr) : fd_(fd), opener_(std::move(opener)) {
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
    // The order of the datagrams since the last call; a new window starts,
    // following stream.
    SinkWindow take_window(const Stream& stream) {
        std::lock_guard<std::mutex> hold(lock_);
        const SinkWindow window = window_;
        window_ = SinkWindow{};
        stream_ = stream;
        return window;
    }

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
            if (n <= 0)
                continue;
            count_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
            std::lock_guard<std::mutex> hold(lock_);
            for (int i = 0; i < n; ++i) {
                uint8_t* datagram = storage.data() + static_cast<size_t>(i) * kDatagram;
                const size_t length = messages[i].msg_len;
                uint64_t number = 0;
                if (!datagram_number(stream_.numbering, stream_.tag, datagram, length, number))
                    continue;
                window_.by_number.arrived(number);
                if (stream_.numbering != Numbering::EspSequence || !opener_)
                    continue;
                size_t inner_length = 0;
                const uint8_t* inner = opener_(datagram, length, inner_length);
                if (inner && datagram_number(Numbering::InnerPayload, stream_.inner_tag, inner, inner_length, number))
                    window_.by_inner.arrived(number);
            }
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> count_{0};
    const EspOpener opener_;
    std::mutex lock_;
    SinkWindow window_;
    Stream stream_;
    std::thread thread_;
};

// Sends numbered batches on a connected socket (which it closes) while it
// runs: fill threads each take the next batch number and fill the batch
// (the packets numbered batch * kBatch + 1 onwards: fill writes their
// datagrams into the buffers and gives their lengths); one sending thread
// sends the batches in the order of their numbers however long each fill
// takes. One thread sends, so that one CPU at a time hands the datagrams to
// the kernel: the far side's network stack takes what each CPU hands it in
// a queue of that CPU's, and two senders on two CPUs could see their
// batches overtake each other on the way.
class UdpFlood {
public:
    using Fill = std::function<void(uint64_t first, std::span<std::vector<uint8_t>> buffers, std::span<size_t> lengths)>;
    // make_fill gives each of the fill threads its own fill.
    UdpFlood(int fd, size_t fill_threads, const std::function<Fill()>& make_fill)
        : fd_(fd), waiting_(fill_threads, nullptr) {
        sender_ = std::thread([this] { send_in_order(); });
        for (size_t i = 0; i < fill_threads; ++i)
            fillers_.emplace_back([this, fill = make_fill()] { run(fill); });
    }
    ~UdpFlood() {
        stop_ = true;
        for (std::thread& thread : fillers_)
            thread.join();
        {
            std::lock_guard<std::mutex> hold(lock_);
            fillers_done_ = true;
        }
        changed_.notify_all();
        sender_.join();
        close(fd_);
    }
    void pause(bool paused) { paused_ = paused; }

private:
    void run(const Fill& fill) {
        std::vector<std::vector<uint8_t>> buffers(kBatch, std::vector<uint8_t>(kDatagram));
        size_t lengths[kBatch];
        mmsghdr messages[kBatch];
        iovec vectors[kBatch];
        while (!stop_) {
            if (paused_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const uint64_t batch = next_batch_.fetch_add(1);
            fill(batch * kBatch + 1, buffers, lengths);
            for (size_t i = 0; i < kBatch; ++i) {
                vectors[i] = {buffers[i].data(), lengths[i]};
                messages[i] = {};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            // At most one batch per fill thread waits, and the numbers
            // waiting are the next ones to send: each has a slot of its own.
            std::unique_lock<std::mutex> hold(lock_);
            waiting_[batch % waiting_.size()] = messages;
            changed_.notify_all();
            changed_.wait(hold, [&] { return sent_ > batch; });
        }
    }

    void send_in_order() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            mmsghdr*& next = waiting_[sent_ % waiting_.size()];
            changed_.wait(hold, [&] { return next != nullptr || fillers_done_; });
            if (!next)
                return;  // every fill thread has ended with its batch sent
            mmsghdr* messages = std::exchange(next, nullptr);
            hold.unlock();
            // What the path cannot take is dropped on the way and not counted.
            sendmmsg(fd_, messages, kBatch, MSG_DONTWAIT);
            hold.lock();
            ++sent_;
            changed_.notify_all();
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::atomic<uint64_t> next_batch_{0};
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<mmsghdr*> waiting_;  // by batch number modulo their count; null: none
    uint64_t sent_ = 0;              // batches sent
    bool fillers_done_ = false;
    std::thread sender_;
    std::vector<std::thread> fillers_;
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
