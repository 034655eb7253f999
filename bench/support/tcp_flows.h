#pragma once
// TCP traffic for the end-to-end benchmark: a number of connections from a
// sender namespace to a listener, each with a thread that sends as fast as
// the connection takes it and one that receives and counts the bytes, until
// the object is destroyed.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "netns_handles.h"

namespace kovbench {

class TcpFlows {
public:
    // listener: listening, in the receiving namespace; sender_ns: where the
    // sending sockets are made (empty: here); to: the listener's address as
    // the senders reach it.
    TcpFlows(int listener, const std::string& sender_ns, const sockaddr_in& to, size_t flows) {
        for (size_t i = 0; i < flows; ++i) {
            const int sender = socket_in(sender_ns, SOCK_STREAM);
            if (sender < 0)
                return;
            sockets_.push_back(sender);
            // A safety net: a path that carries nothing fails the connect
            // (and a stalled send) instead of holding the benchmark.
            timeval limit{10, 0};
            setsockopt(sender, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            if (connect(sender, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
                return;
            const int receiver = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (receiver < 0)
                return;
            sockets_.push_back(receiver);
        }
        ok_ = true;
        for (size_t i = 0; i + 1 < sockets_.size(); i += 2) {
            threads_.emplace_back([this, fd = sockets_[i]] { send_all(fd); });
            threads_.emplace_back([this, fd = sockets_[i + 1]] { receive_all(fd); });
        }
    }
    ~TcpFlows() {
        stop_ = true;
        // Wakes every thread blocked on its socket.
        for (int fd : sockets_)
            shutdown(fd, SHUT_RDWR);
        for (std::thread& thread : threads_)
            thread.join();
        for (int fd : sockets_)
            close(fd);
    }
    TcpFlows(const TcpFlows&) = delete;
    TcpFlows& operator=(const TcpFlows&) = delete;

    // Every connection was made.
    bool ok() const { return ok_; }
    uint64_t received() const { return received_.load(std::memory_order_relaxed); }

private:
    static constexpr size_t kChunk = 128 * 1024;

    void send_all(int fd) {
        std::vector<char> chunk(kChunk, 'e');
        while (!stop_ && send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
    }
    void receive_all(int fd) {
        std::vector<char> chunk(kChunk);
        for (ssize_t n; !stop_ && (n = recv(fd, chunk.data(), chunk.size(), 0)) > 0;)
            received_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    }

    std::vector<int> sockets_;  // sender, receiver, sender, receiver...
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> received_{0};
    bool ok_ = false;
};

}  // namespace kovbench
