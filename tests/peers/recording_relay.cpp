/*
 * Runs one accepting thread and one further thread per connection, which copies bytes between the
 * client and the target port. The accepting thread gives each connection a slot in received_, and
 * the connection's thread appends the client's bytes there; lock_ guards that list against
 * readers. Threads notice stop_ by polling for at most 50 ms at a time. A separate helper picks
 * the CONNECT headers out of recorded text.
 */
#include "recording_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kovtest {
namespace {

// Gives a connected socket that the caller must close, or -1 with nothing left open.
int connect_loopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

}  // namespace

RecordingRelay::RecordingRelay(uint16_t target_port) : target_port_(target_port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // sin_port is still 0 here, so the system picks a free port and getsockname reads it back.
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener_ >= 0)
            close(listener_);
        listener_ = -1;
        return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

RecordingRelay::~RecordingRelay() {
    stop_ = true;
    // The acceptor must be joined before relays_ is walked, since it is the thread that adds to
    // that vector.
    if (acceptor_.joinable())
        acceptor_.join();
    for (std::thread& relay : relays_)
        relay.join();
    if (listener_ >= 0)
        close(listener_);
}

std::vector<std::string> RecordingRelay::received() const {
    std::lock_guard guard(lock_);
    return received_;
}

std::string RecordingRelay::received_text() const {
    std::string text;
    for (const std::string& connection : received())
        text += connection;
    return text;
}

void RecordingRelay::accept_loop() {
    while (!stop_) {
        pollfd probe{listener_, POLLIN, 0};
        if (poll(&probe, 1, 50) <= 0)
            continue;
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        size_t index;
        {
            std::lock_guard guard(lock_);
            // The slot is taken on accepting, so the order is that of arrival, whoever sends
            // first. A client that sends nothing keeps an empty text.
            index = received_.size();
            received_.emplace_back();
        }
        relays_.emplace_back([this, client, index] { relay(client, index); });
    }
}

// Until either side ends (or the relay stops): what one side sends goes to
// the other; the client's bytes are kept.
void RecordingRelay::relay(int client, size_t index) {
    const int target = connect_loopback(target_port_);
    // When the target cannot be reached the loop is skipped and the client is just closed.
    bool open = target >= 0;
    while (open && !stop_) {
        pollfd probes[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
        if (poll(probes, 2, 50) <= 0)
            continue;
        for (int side = 0; side < 2 && open; ++side) {
            // A hang-up or error also goes to recv, which hands over bytes still queued before it
            // reports the end.
            if (!(probes[side].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char chunk[4096];
            const ssize_t got = recv(probes[side].fd, chunk, sizeof chunk, 0);
            if (got <= 0) {
                open = false;
                break;
            }
            if (side == 0) {
                std::lock_guard guard(lock_);
                // Kept before it is forwarded, so whatever the peer has seen is already in
                // received(). The slot is reached by index because a new connection may move the
                // vector's strings.
                received_[index].append(chunk, static_cast<size_t>(got));
            }
            const int to = side == 0 ? target : client;
            // send may take only part: if 1000 of 4096 bytes go, the next round sends 3096 from
            // offset 1000.
            for (ssize_t sent = 0; sent < got && open;) {
                const ssize_t n = send(to, chunk + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    open = false;
                else
                    sent += n;
            }
        }
    }
    if (target >= 0)
        close(target);
    close(client);
}

// Each result stops before the blank line. For "CONNECT a:443 HTTP/1.1\r\nHost: a\r\n\r\n" it is
// the two lines without the closing "\r\n\r\n"; a header cut off before its blank line is left
// out.
std::vector<std::string> connect_request_headers(const std::string& sent) {
    std::vector<std::string> headers;
    for (size_t start = sent.find("CONNECT "); start != std::string::npos; start = sent.find("CONNECT ", start)) {
        const size_t end = sent.find("\r\n\r\n", start);
        if (end == std::string::npos)
            break;
        headers.push_back(sent.substr(start, end - start));
        start = end + 4;
    }
    return headers;
}

}  // namespace kovtest
