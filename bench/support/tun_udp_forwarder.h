#pragma once
// The reference of the TUN benchmark: a plain forwarder between a TUN
// device and a connected UDP socket, with the system calls of the host's
// packet loop: on each wake-up up to a batch of packets read from the
// device one per read and sent in one sendmmsg; up to a batch of datagrams
// taken in one recvmmsg and written to the device one per write. Nothing
// is transformed: a packet is a datagram's payload and back.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "tun_bench_traffic.h"

namespace kovbench {

class TunUdpForwarder {
public:
    // tun: the device's descriptor (non-blocking); udp: connected, owned.
    TunUdpForwarder(int tun, int udp) : tun_(tun), udp_(udp), stop_(eventfd(0, EFD_CLOEXEC)) {}
    ~TunUdpForwarder() {
        stop();
        close(udp_);
        close(stop_);
    }
    int udp() const { return udp_; }

    // The stop signal is consumed by the stop before.
    void start() {
        outbound_ = std::thread([this] { outbound(); });
        inbound_ = std::thread([this] { inbound(); });
    }
    void stop() {
        if (!outbound_.joinable())
            return;
        const uint64_t one = 1;
        if (write(stop_, &one, sizeof one) != sizeof one)
            abort();
        outbound_.join();
        inbound_.join();
        uint64_t value = 0;
        if (read(stop_, &value, sizeof value) != sizeof value)
            abort();
    }

private:
    struct Batch {
        std::vector<uint8_t> storage = std::vector<uint8_t>(kBatch * kDatagram);
        mmsghdr messages[kBatch];
        iovec vectors[kBatch];
        void reset(size_t i, size_t length) {
            vectors[i] = {storage.data() + i * kDatagram, length};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        uint8_t* at(size_t i) { return storage.data() + i * kDatagram; }
    };

    // false once stopped.
    bool wait(int fd) const {
        pollfd fds[2] = {{stop_, POLLIN, 0}, {fd, POLLIN, 0}};
        poll(fds, 2, -1);
        return fds[0].revents == 0;
    }

    void outbound() {
        Batch batch;
        while (wait(tun_)) {
            size_t count = 0;
            while (count < kBatch) {
                ssize_t n = read(tun_, batch.at(count), kDatagram);
                if (n <= 0)
                    break;
                batch.reset(count++, static_cast<size_t>(n));
            }
            size_t done = 0;
            while (done < count) {
                int n = sendmmsg(udp_, batch.messages + done, static_cast<unsigned>(count - done),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno == EAGAIN) {
                    pollfd room{udp_, POLLOUT, 0};
                    poll(&room, 1, 1000);
                    continue;
                }
                done += n > 0 ? static_cast<size_t>(n) : 1;
            }
        }
    }

    void inbound() {
        Batch batch;
        while (wait(udp_)) {
            for (size_t i = 0; i < kBatch; ++i)
                batch.reset(i, kDatagram);
            int n = recvmmsg(udp_, batch.messages, kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
            for (int i = 0; i < n; ++i)
                if (write(tun_, batch.at(static_cast<size_t>(i)), batch.messages[i].msg_len) < 0 && errno == EBADF)
                    abort();
        }
    }

    const int tun_;
    const int udp_;
    const int stop_;
    std::thread outbound_, inbound_;
};

}  // namespace kovbench
