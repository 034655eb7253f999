#pragma once
// The pieces the benchmarks' TUN<->UDP ends share: a batch of datagram
// buffers for recvmmsg / sendmmsg, a wait for a descriptor or the stop
// signal, sending a whole batch, and a pair of threads (one per direction)
// stopped together through an eventfd.
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include "tun_bench_traffic.h"

namespace kovbench {

struct DatagramBatch {
    std::vector<uint8_t> storage = std::vector<uint8_t>(kBatch * kDatagram);
    mmsghdr messages[kBatch];
    iovec vectors[kBatch];
    sockaddr_in peers[kBatch];
    uint8_t* at(size_t i) { return storage.data() + i * kDatagram; }
    // Message i over length bytes of its buffer; with_peer: its address
    // is peers[i] (the source received, or the destination to send to).
    void reset(size_t i, size_t length, bool with_peer = false) {
        vectors[i] = {at(i), length};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        if (with_peer) {
            messages[i].msg_hdr.msg_name = &peers[i];
            messages[i].msg_hdr.msg_namelen = sizeof peers[i];
        }
    }
};

// Sends the first count messages, waiting for room when the socket is full.
inline void send_batch(int udp, DatagramBatch& batch, size_t count) {
    size_t done = 0;
    while (done < count) {
        int n = sendmmsg(udp, batch.messages + done, static_cast<unsigned>(count - done), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN) {
            pollfd room{udp, POLLOUT, 0};
            poll(&room, 1, 1000);
            continue;
        }
        done += n > 0 ? static_cast<size_t>(n) : 1;
    }
}

// Two threads, one per direction, each looping on wait(fd) until stopped.
class DirectionThreads {
public:
    DirectionThreads() : stop_(eventfd(0, EFD_CLOEXEC)) {}
    ~DirectionThreads() {
        stop();
        close(stop_);
    }
    DirectionThreads(const DirectionThreads&) = delete;
    DirectionThreads& operator=(const DirectionThreads&) = delete;

    bool running() const { return first_.joinable(); }
    // The stop signal is consumed by the stop before.
    void start(std::function<void()> first, std::function<void()> second) {
        first_ = std::thread(std::move(first));
        second_ = std::thread(std::move(second));
    }
    void stop() {
        if (!first_.joinable())
            return;
        const uint64_t one = 1;
        if (write(stop_, &one, sizeof one) != sizeof one)
            abort();
        first_.join();
        second_.join();
        uint64_t value = 0;
        if (read(stop_, &value, sizeof value) != sizeof value)
            abort();
    }
    // The CPU seconds both threads have used so far; 0 when stopped.
    double cpu_seconds() {
        double total = 0;
        for (std::thread* thread : {&first_, &second_}) {
            clockid_t clock;
            timespec used{};
            if (thread->joinable() && pthread_getcpuclockid(thread->native_handle(), &clock) == 0 &&
                clock_gettime(clock, &used) == 0)
                total += static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
        }
        return total;
    }
    // Waits until fd is readable; false once stopped.
    bool wait(int fd) const {
        pollfd fds[2] = {{stop_, POLLIN, 0}, {fd, POLLIN, 0}};
        poll(fds, 2, -1);
        return fds[0].revents == 0;
    }

private:
    const int stop_;
    std::thread first_, second_;
};

}  // namespace kovbench
