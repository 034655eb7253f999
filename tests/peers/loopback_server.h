#pragma once
// A TCP server on a loopback address for network tests: accepts
// connections on its own thread and runs the handler on each, one at a time.
#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kovtest {

class LoopbackServer {
public:
    using Handler = std::function<void(int client)>;

    // address: "127.0.0.1" or "::1"; port 0 picks a free one.
    LoopbackServer(const std::string& address, uint16_t port, Handler handler) : handler_(std::move(handler)) {
        bool v6 = address.find(':') != std::string::npos;
        listener_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage storage{};
        socklen_t length;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            inet_pton(AF_INET, address.c_str(), &a->sin_addr);
            length = sizeof *a;
        }
        if (bind(listener_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(listener_, 16) != 0) {
            close(listener_);
            listener_ = -1;
            return;
        }
        getsockname(listener_, reinterpret_cast<sockaddr*>(&storage), &length);
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
        thread_ = std::thread([this] { run(); });
    }

    ~LoopbackServer() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            close(listener_);
    }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    bool ok() const { return listener_ >= 0; }
    uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    void run() {
        while (!stop_) {
            pollfd entry{listener_, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0)
                continue;
            int client = accept(listener_, nullptr, nullptr);
            if (client < 0)
                continue;
            ++accepted_;
            handler_(client);
            close(client);
        }
    }

    Handler handler_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// Reads until the text holds "\r\n\r\n" (or the peer stops); the text read.
inline std::string read_http_header(int socket) {
    std::string text;
    char buffer[1024];
    timeval timeout{3, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    while (text.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(socket, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

inline void send_text(int socket, const std::string& text) { send(socket, text.data(), text.size(), MSG_NOSIGNAL); }

}  // namespace kovtest

namespace kovtest {

// Reads what a client sends on one connection: waits up to 30 s for the
// first bytes, then takes what follows until the peer pauses for a second or
// closes.
inline std::string read_what_arrives(int socket) {
    std::string text;
    char buffer[4096];
    timeval first{30, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &first, sizeof first);
    for (;;) {
        ssize_t n = recv(socket, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
        timeval pause{1, 0};
        setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &pause, sizeof pause);
    }
    return text;
}

}  // namespace kovtest

namespace kovtest {

// A plain server on 127.0.0.1 that keeps everything its clients send (as
// the reader takes it from each connection) and answers every connection
// with one fixed text: for checking what a client let out in clear.
class RecordingServer {
public:
    using Reader = std::string (*)(int socket);
    explicit RecordingServer(std::string answer, Reader reader = read_what_arrives)
        : answer_(std::move(answer)), reader_(reader), server_("127.0.0.1", 0, [this](int client) {
              std::string text = reader_(client);
              {
                  std::lock_guard guard(lock_);
                  received_ += text;
              }
              send_text(client, answer_);
          }) {}

    bool ok() const { return server_.ok(); }
    uint16_t port() const { return server_.port(); }
    int accepted() const { return server_.accepted(); }
    std::string received() const {
        std::lock_guard guard(lock_);
        return received_;
    }

private:
    const std::string answer_;
    const Reader reader_;
    mutable std::mutex lock_;
    std::string received_;
    LoopbackServer server_;  // last: its thread stops before the rest goes
};

}  // namespace kovtest

namespace kovtest {

// Plain HTTP on 127.0.0.1, one request per connection: a request for a path
// it was given a body for gets that body, any other a 404. It keeps the path
// of every request in order (a proxy's absolute form taken down to the path).
class PathHttpServer {
public:
    PathHttpServer() : server_("127.0.0.1", 0, [this](int client) { serve(client); }) {}

    bool ok() const { return server_.ok(); }
    uint16_t port() const { return server_.port(); }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
    void put(const std::string& path, std::string body) {
        std::lock_guard guard(lock_);
        bodies_[path] = std::move(body);
    }
    std::vector<std::string> asked() const {
        std::lock_guard guard(lock_);
        return asked_;
    }

private:
    void serve(int client) {
        const std::string header = read_http_header(client);
        const size_t start = header.find(' ');
        const size_t end = start == std::string::npos ? start : header.find(' ', start + 1);
        if (end == std::string::npos)
            return;
        std::string path = header.substr(start + 1, end - start - 1);
        if (path.rfind("http://", 0) == 0)
            path = path.find('/', 7) == std::string::npos ? "/" : path.substr(path.find('/', 7));
        std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        {
            std::lock_guard guard(lock_);
            asked_.push_back(path);
            if (auto found = bodies_.find(path); found != bodies_.end())
                answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(found->second.size()) +
                         "\r\nConnection: close\r\n\r\n" + found->second;
        }
        send_text(client, answer);
    }

    mutable std::mutex lock_;
    std::map<std::string, std::string> bodies_;
    std::vector<std::string> asked_;
    LoopbackServer server_;  // last: its thread stops before the rest goes
};

}  // namespace kovtest
