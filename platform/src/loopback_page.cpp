#include "kovplatform/loopback_page.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "kovplatform/event.h"
#include "kovplatform/platform_error.h"
#include "unique_fd.h"

namespace kovplatform {
namespace {

using detail::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr size_t kPathBytes = 16;
constexpr size_t kMaxRequestHead = 8192;
constexpr size_t kMaxConnections = 16;
constexpr auto kRequestPatience = std::chrono::seconds(30);

// Each byte becomes two hex digits, 0xA7 giving "a7", so 16 bytes make a path of 33 characters
// with the slash. Without random bytes the path would be predictable, so failure throws.
std::string random_path() {
    unsigned char bytes[kPathBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw PlatformError(kErrorFail, "no random bytes for the page's path");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string path = "/";
    for (unsigned char byte : bytes) {
        path += kHex[byte >> 4];
        path += kHex[byte & 0x0F];
    }
    OPENSSL_cleanse(bytes, sizeof bytes);
    return path;
}

// Content-Length is the body's size even when the body is left out, so HEAD gets the same headers
// as GET. Each line in extra_headers must bring its own CRLF, because the empty line that ends the
// head follows directly.
std::string answer(const char* status, const char* type, std::string_view body, bool with_body,
                   const char* extra_headers = "") {
    std::string text = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
                       "X-Content-Type-Options: nosniff\r\nConnection: close\r\n" +
                       extra_headers + "\r\n";
    if (with_body)
        text.append(body);
    return text;
}

std::string plain(const char* status) {
    return answer(status, "text/plain; charset=utf-8", std::string(status) + "\n", true);
}

bool is_capital_word(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The comparison takes the same time wherever the first difference lies, so timing does not reveal
// how much of the random path was guessed. The sizes must be equal first, as CRYPTO_memcmp reads
// that many bytes from both.
bool same_path(std::string_view target, const std::string& path) {
    return target.size() == path.size() && CRYPTO_memcmp(target.data(), path.data(), path.size()) == 0;
}

// The answer to a request head (everything before its empty line).
std::string answer_request(std::string_view head, const std::string& path, const std::string& html) {
    std::string_view line = head.substr(0, head.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    // "GET /ab HTTP/1.1" has its spaces at 3 and 7, which gives "GET", "/ab" and "HTTP/1.1".
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos)
        return plain("400 Bad Request");
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    // Eight characters leave room for just one after "HTTP/1.", so a further space or trailing
    // text in the line also ends in 400.
    if (!is_capital_word(method) || target.empty() || version.rfind("HTTP/1.", 0) != 0 || version.size() != 8)
        return plain("400 Bad Request");
    // Checked before the method, so a client that does not know the path gets 404 whatever method
    // it uses.
    if (!same_path(target, path))
        return plain("404 Not Found");
    if (method != "GET" && method != "HEAD")
        return answer("405 Method Not Allowed", "text/plain; charset=utf-8", "405 Method Not Allowed\n", true,
                      "Allow: GET, HEAD\r\n");
    return answer("200 OK", "text/html; charset=utf-8", html, method == "GET");
}

// Where the request head ends (just past its empty line), or npos.
size_t head_end(const std::string& text) {
    // Bare line feeds are accepted as well as CRLF, and the earlier ending wins. In "A\r\n\r\n"
    // the match is at 1 and the result is 5.
    const size_t crlf = text.find("\r\n\r\n");
    const size_t lf = text.find("\n\n");
    if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf))
        return crlf + 4;
    return lf == std::string::npos ? lf : lf + 2;
}

// The phase follows from out and sent: an empty out means the request is still being read, a
// partly sent one is being written, and a fully sent one is being drained.
struct Connection {
    UniqueFd fd;
    // Set once on accept and not extended by traffic, so a slow client cannot hold its place
    // beyond it.
    Clock::time_point until;
    std::string in;
    std::string out;  // the answer, once the request is whole
    size_t sent = 0;
    bool done = false;

    bool writing() const { return !out.empty() && sent < out.size(); }
};

}  // namespace

class LoopbackPage::Server {
public:
    explicit Server(std::string html) : html_(std::move(html)), path_(random_path()) {
        listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!listener_.valid())
            throw_errno("socket for the loopback page");
        // The port stays 0, which lets the kernel pick a free one; getsockname below reads it back
        // for the URL.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw_errno("bind the loopback page to 127.0.0.1");
        if (::listen(listener_.get(), static_cast<int>(kMaxConnections)) != 0)
            throw_errno("listen for the loopback page");
        if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw_errno("the loopback page's port");
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + path_;
        // Started last: serve() uses the members set above, and a throw from an earlier step
        // leaves no running thread behind.
        thread_ = std::thread([this] { serve(); });
    }

    ~Server() {
        // Must come before the join, since the thread may be in a poll without a time limit.
        stop_.set();
        thread_.join();
    }

    const std::string& url() const { return url_; }

private:
    void serve() {
        std::vector<Connection> connections;
        for (;;) {
            // Entry 0 is the stop event and entry 1 the listener, so connection i sits at i + 2.
            std::vector<pollfd> fds = {{stop_.fd(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
            int timeout_ms = -1;
            const Clock::time_point now = Clock::now();
            for (const Connection& connection : connections) {
                fds.push_back({connection.fd.get(), static_cast<short>(connection.writing() ? POLLOUT : POLLIN), 0});
                // Rounded up, so that 0.4 ms left waits 1 ms; rounding down would give 0 and spin
                // until the deadline. The nearest deadline sets the timeout, and without
                // connections it stays at -1, which waits without limit.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(connection.until - now).count();
                const int wait = static_cast<int>(std::max<int64_t>(0, left));
                timeout_ms = timeout_ms < 0 ? wait : std::min(timeout_ms, wait);
            }
            const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0 || fds[0].revents)
                return;
            // The list must not change between building fds and this loop, or the indexes would
            // point at the wrong connections. Removing and accepting therefore come afterwards.
            for (size_t i = 0; i < connections.size(); ++i)
                if (fds[i + 2].revents)
                    work(connections[i]);
            const Clock::time_point later = Clock::now();
            std::erase_if(connections, [&](const Connection& c) { return c.done || later >= c.until; });
            // Comes after the removal, so finished connections have already freed their places
            // before a new one could push out an old one.
            if (fds[1].revents)
                accept_all(connections);
        }
    }

    void accept_all(std::vector<Connection>& connections) {
        for (;;) {
            UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!fd.valid())
                return;  // none waiting (or a failed accept: the next poll tells)
            // New connections are added at the back, so the front one is the oldest. Dropping it
            // keeps idle clients from locking out a new one.
            if (connections.size() >= kMaxConnections)
                connections.erase(connections.begin());
            connections.push_back(Connection{std::move(fd), Clock::now() + kRequestPatience, {}, {}, 0, false});
        }
    }

    // Reads the request, writes the answer, then reads what the client
    // still sends until it closes (a socket closed with unread data would
    // reset the connection and could lose the answer); done when the
    // connection is to be closed.
    void work(Connection& connection) {
        if (connection.writing()) {
            const ssize_t sent = ::send(connection.fd.get(), connection.out.data() + connection.sent,
                                        connection.out.size() - connection.sent, MSG_NOSIGNAL);
            // Nothing could be sent right now; the connection stays in its phase and the next poll
            // tries again.
            if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (sent <= 0) {
                connection.done = true;
                return;
            }
            connection.sent += static_cast<size_t>(sent);
            // Closes only the sending side: the client sees the end of the answer while its
            // remaining input can still be read.
            if (!connection.writing())
                ::shutdown(connection.fd.get(), SHUT_WR);
            return;
        }
        char buffer[2048];
        const ssize_t got = ::recv(connection.fd.get(), buffer, sizeof buffer, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // Zero means the client has closed its side, which is the normal end of the draining
        // phase.
        if (got <= 0) {
            connection.done = true;
            return;
        }
        if (!connection.out.empty())
            return;  // answered: the rest is dropped
        connection.in.append(buffer, static_cast<size_t>(got));
        const size_t end = head_end(connection.in);
        // The limit is 8192 bytes of head plus up to 4 for its ending, so end may reach 8196.
        // Without an acceptable end, input beyond 8192 bytes is answered with 431 instead of being
        // collected further.
        if (end != std::string::npos && end <= kMaxRequestHead + 4)
            connection.out = answer_request(std::string_view(connection.in).substr(0, end), path_, html_);
        else if (connection.in.size() > kMaxRequestHead)
            connection.out = plain("431 Request Header Fields Too Large");
        if (!connection.out.empty())
            connection.in.clear();
    }

    const std::string html_;
    const std::string path_;
    std::string url_;
    UniqueFd listener_;
    // Manual reset keeps the event set, so the thread sees it at its next poll even if it was busy
    // when the destructor ran.
    Event stop_{EventReset::Manual};
    std::thread thread_;
};

LoopbackPage::LoopbackPage(std::string html) : server_(std::make_unique<Server>(std::move(html))) {}

// Defined here because unique_ptr needs the complete Server type to delete it.
LoopbackPage::~LoopbackPage() = default;

const std::string& LoopbackPage::url() const {
    return server_->url();
}

}  // namespace kovplatform
