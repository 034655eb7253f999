#pragma once
// A TCP relay on loopback in front of a peer, that holds one connection
// back. Every connection to 127.0.0.1:port() is carried to the peer's port,
// except the one picked by its number (1 for the first): what its client
// sends waits in the relay until a later connection has been carried to its
// end, and only then goes to the peer. A client that gives the held
// connection up before then (closes it) leaves nothing for the peer.
// So a test can put a request of a client behind another one of its
// requests without a stopwatch, and see whether the client still sends it.
// The threads of the relay end with the relay.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace kovtest {

class HoldingRelay {
public:
    enum class Held {
        NotYet,    // the held connection has not come
        Waiting,   // it came and waits
        Released,  // a later connection ended: it went on to the peer
        GivenUp,   // its client closed it while it waited
    };

    HoldingRelay(uint16_t target_port, int held_number) : target_(target_port), held_number_(held_number) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || stop_ < 0 || later_ended_ < 0 ||
            bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~HoldingRelay() {
        if (stop_ >= 0)
            signal(stop_);
        if (acceptor_.joinable())
            acceptor_.join();
        for (std::thread& carrier : carriers_)
            carrier.join();
        for (int fd : {listener_, stop_, later_ended_})
            if (fd >= 0)
                close(fd);
    }

    HoldingRelay(const HoldingRelay&) = delete;
    HoldingRelay& operator=(const HoldingRelay&) = delete;

    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    Held held() const { return held_.load(); }

private:
    void accept_loop() {
        for (int number = 1;; ++number) {
            pollfd entries[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(entries, 2, -1) < 0 || entries[1].revents)
                return;
            int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            // Only this thread adds carriers; the destructor joins them after it.
            carriers_.emplace_back([this, client, number] { carry(client, number); });
        }
    }

    void carry(int client, int number) {
        std::string pending;
        if (number == held_number_ && !wait_for_release(client, pending)) {
            close(client);
            return;
        }
        int upstream = connect_target();
        if (upstream >= 0 && send_all(upstream, pending))
            pump(client, upstream);
        if (upstream >= 0)
            close(upstream);
        close(client);
        if (number > held_number_)
            signal(later_ended_);
    }

    // Makes an eventfd readable.
    static void signal(int eventfd_descriptor) {
        uint64_t one = 1;
        ssize_t written = ::write(eventfd_descriptor, &one, sizeof one);
        (void)written;  // an eventfd takes 8 bytes unless its counter is full
    }

    // Keeps what the client sends until a later connection has ended: true.
    // false when the client closed first or the relay stops.
    bool wait_for_release(int client, std::string& pending) {
        held_ = Held::Waiting;
        for (;;) {
            pollfd entries[3] = {{client, POLLIN, 0}, {later_ended_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(entries, 3, -1) < 0 || entries[2].revents)
                return false;
            if (entries[0].revents) {
                char chunk[4096];
                ssize_t got = recv(client, chunk, sizeof chunk, 0);
                if (got <= 0) {
                    held_ = Held::GivenUp;
                    return false;
                }
                pending.append(chunk, static_cast<size_t>(got));
                continue;
            }
            if (entries[1].revents) {
                held_ = Held::Released;
                return true;
            }
        }
    }

    int connect_target() const {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(target_);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return fd;
        if (fd >= 0)
            close(fd);
        return -1;
    }

    static bool send_all(int fd, const std::string& data) {
        for (size_t sent = 0; sent < data.size();) {
            ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Both ways until one side closes (or the relay stops).
    void pump(int client, int upstream) const {
        for (;;) {
            pollfd entries[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(entries, 3, -1) < 0 || entries[2].revents)
                return;
            for (int side = 0; side < 2; ++side) {
                if (!entries[side].revents)
                    continue;
                char chunk[4096];
                ssize_t got = recv(entries[side].fd, chunk, sizeof chunk, 0);
                if (got <= 0 || !send_all(entries[1 - side].fd, std::string(chunk, static_cast<size_t>(got))))
                    return;
            }
        }
    }

    const uint16_t target_;
    const int held_number_;
    int listener_ = -1;
    const int stop_ = eventfd(0, EFD_CLOEXEC);
    // Readable once a connection numbered after the held one has ended.
    const int later_ended_ = eventfd(0, EFD_CLOEXEC);
    uint16_t port_ = 0;
    std::atomic<Held> held_{Held::NotYet};
    std::thread acceptor_;
    std::vector<std::thread> carriers_;
};

}  // namespace kovtest
