#pragma once
// Peers that take a client's request and never answer, to test that a client
// can give up a stage at any time. Each keeps its own state, so a test can
// tell how far the client got without a stopwatch:
//  - SilentTcpServer accepts and holds every connection without a byte in
//    answer until its own patience runs out; then it closes them and says
//    so (gave_up).
//  - SilentDnsServer receives DNS queries on a UDP port and never answers;
//    it notes each query's identifier and name, so a resolver's time-out
//    shows as a query sent again.
// Loopback only; the thread of each peer ends with the peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kovtest {

// The thread and the wake-up descriptor shared by the silent peers.
class SilentPeerBase {
public:
    SilentPeerBase() : wake_(eventfd(0, EFD_CLOEXEC)) {}
    ~SilentPeerBase() { stop(); }
    SilentPeerBase(const SilentPeerBase&) = delete;
    SilentPeerBase& operator=(const SilentPeerBase&) = delete;

protected:
    void stop() {
        if (thread_.joinable()) {
            uint64_t one = 1;
            (void)!write(wake_, &one, sizeof one);
            thread_.join();
        }
        if (socket_ >= 0)
            close(socket_);
        socket_ = -1;
        if (wake_ >= 0)
            close(wake_);
        wake_ = -1;
    }
    // Binds a socket of the type to 127.0.0.1:port (0: any free port).
    bool bind_loopback(int type, uint16_t port) {
        socket_ = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (socket_ < 0 || wake_ < 0)
            return false;
        int on = 1;
        setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return false;
        port_ = ntohs(address.sin_port);
        return true;
    }

    int socket_ = -1;
    int wake_;
    uint16_t port_ = 0;
    std::thread thread_;
};

class SilentTcpServer : public SilentPeerBase {
public:
    // patience: how long the server holds the first connection before it
    // gives up on the client and closes everything.
    explicit SilentTcpServer(std::chrono::milliseconds patience) : patience_(patience) {
        if (!bind_loopback(SOCK_STREAM, 0) || listen(socket_, 16) != 0)
            return;
        ok_ = true;
        thread_ = std::thread([this] { run(); });
    }
    ~SilentTcpServer() {
        stop();
        for (int held : held_)
            close(held);
    }

    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    bool gave_up() const { return gave_up_.load(); }

private:
    void run() {
        std::chrono::steady_clock::time_point end{};
        for (;;) {
            int wait_ms = -1;
            if (accepted_.load() > 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
                wait_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
            }
            pollfd fds[2] = {{wake_, POLLIN, 0}, {socket_, POLLIN, 0}};
            int ready = poll(fds, 2, wait_ms);
            if (ready < 0)
                return;
            if (fds[0].revents)
                return;
            if (ready == 0) {
                // Its patience ran out: the client waited it out.
                for (int held : held_)
                    close(held);
                held_.clear();
                gave_up_.store(true);
                return;
            }
            int client = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            if (accepted_.load() == 0)
                end = std::chrono::steady_clock::now() + patience_;
            held_.push_back(client);
            accepted_.fetch_add(1);
        }
    }

    const std::chrono::milliseconds patience_;
    bool ok_ = false;
    std::vector<int> held_;  // the thread's until it ends
    std::atomic<int> accepted_{0};
    std::atomic<bool> gave_up_{false};
};

class SilentDnsServer : public SilentPeerBase {
public:
    SilentDnsServer() {
        if (!bind_loopback(SOCK_DGRAM, 53))
            return;
        ok_ = true;
        thread_ = std::thread([this] { run(); });
    }
    ~SilentDnsServer() { stop(); }

    bool ok() const { return ok_; }
    int queries() const { return queries_.load(); }
    // A query came a second time: the resolver's wait for an answer ran out.
    bool retransmitted() const { return retransmitted_.load(); }
    // Queries whose question (name, type and class) came before, under any
    // identifier: a name looked up again.
    int questions_asked_again() const { return asked_again_.load(); }

private:
    void run() {
        std::set<std::pair<uint16_t, std::string>> seen;
        std::set<std::string> questions;
        for (;;) {
            pollfd fds[2] = {{wake_, POLLIN, 0}, {socket_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 || fds[0].revents)
                return;
            uint8_t packet[512];
            ssize_t length = recv(socket_, packet, sizeof packet, 0);
            if (length < 12)
                continue;
            uint16_t id = static_cast<uint16_t>(packet[0] << 8 | packet[1]);
            std::string question(reinterpret_cast<const char*>(packet) + 12, static_cast<size_t>(length) - 12);
            if (!seen.insert({id, question}).second)
                retransmitted_.store(true);
            if (!questions.insert(question).second)
                asked_again_.fetch_add(1);
            queries_.fetch_add(1);
        }
    }

    bool ok_ = false;
    std::atomic<int> queries_{0};
    std::atomic<bool> retransmitted_{false};
    std::atomic<int> asked_again_{0};
};

}  // namespace kovtest
