/*
 * Exchanges datagrams with one peer over a connected UDP socket. connect() has to succeed first,
 * as sending and registering a handler both throw without a transport. A registered handler runs
 * on its own thread, which waits for the socket and a stop event together. handler_lock_ guards
 * the handlers and is held while one is called, so a removal from another thread waits for the
 * running call.
 */
#include "kovplatform/datagram_socket.h"

#include "kovplatform/platform_error.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kovplatform {

DatagramSocket::~DatagramSocket() {
    remove_message_handler();
    if (thread_.joinable())
        thread_.join();
}

void DatagramSocket::connect(const std::string& host, const std::string& port,
                             const std::function<void(int socket)>& prepare) {
    if (transport_)
        throw PlatformError(kErrorInvalidArg, "datagram socket is connected already");
    std::string name = host;
    // An IPv6 literal may come in brackets: "[::1]" becomes "::1", the form getaddrinfo() takes.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(name.c_str(), port.c_str(), &hints, &found);
    if (rc != 0)
        throw PlatformError(kErrorNotFound, "cannot resolve " + host + ": " + gai_strerror(rc));
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
    int last_error = EHOSTUNREACH;
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        // Runs for each address tried, on a new socket that is not connected yet.
        if (prepare)
            prepare(fd);
        // For UDP this only fixes the peer address and sends nothing, so success does not show
        // that the peer is listening.
        if (::connect(fd, entry->ai_addr, entry->ai_addrlen) == 0) {
            transport_ = std::make_shared<SocketTransport>(TransportKind::Datagram, fd);
            return;
        }
        // Saved before close(), which may change errno.
        last_error = errno;
        ::close(fd);
    }
    errno = last_error;
    throw_errno("connect to " + host + " port " + port);
}

void DatagramSocket::set_message_handler(MessageHandler on_message, ErrorHandler on_error) {
    if (!transport_)
        throw PlatformError(kErrorInvalidArg, "datagram socket is not connected");
    if (!on_message)
        throw PlatformError(kErrorInvalidArg, "no message handler");
    std::lock_guard guard(handler_lock_);
    if (on_message_)
        throw PlatformError(kErrorInvalidArg, "a message handler is registered already");
    // A thread that ended after an earlier removal from its own handler.
    if (thread_.joinable())
        thread_.join();
    on_message_ = std::move(on_message);
    on_error_ = std::move(on_error);
    // A new event, since the previous one stays set after a removal and would end the new thread
    // at once.
    stop_ = std::make_unique<Event>(EventReset::Manual);
    try {
        thread_ = std::thread([this] { receive_loop(); });
    } catch (const std::system_error& error) {
        // Without a thread nothing would call the handlers; clearing them lets a later
        // registration be tried.
        on_message_ = nullptr;
        on_error_ = nullptr;
        throw PlatformError(kErrorFail, std::string("cannot start the receive thread: ") + error.what());
    }
}

bool DatagramSocket::has_message_handler() const {
    std::lock_guard guard(handler_lock_);
    return on_message_ != nullptr;
}

void DatagramSocket::remove_message_handler() {
    {
        // Taken while a handler call runs: after this block none runs or starts.
        std::lock_guard guard(handler_lock_);
        on_message_ = nullptr;
        on_error_ = nullptr;
        if (stop_)
            stop_->set();
    }
    // Joined outside the lock, because the loop may be waiting for it. A handler that removes
    // itself runs on this thread and cannot join it, so the join is left for later.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void DatagramSocket::send(std::span<const uint8_t> datagram) {
    if (!transport_)
        throw PlatformError(kErrorInvalidArg, "datagram socket is not connected");
    transport_->send(datagram);
}

void DatagramSocket::receive_loop() {
    const int fd = transport_->native_handle();
    uint8_t buffer[kMaxDatagram];
    for (;;) {
        pollfd fds[2] = {{stop_->fd(), POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            error_status_ = errno;
            return;
        }
        // Checked before the socket, so a stop wins even when datagrams are queued.
        if (fds[0].revents)
            return;
        if (!fds[1].revents)
            continue;
        // A datagram longer than the buffer is cut to it (the rest is
        // discarded by the kernel), as the handler expects at most that much.
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        int error = n < 0 ? errno : 0;
        // Readiness can be gone by the time of the read; going back to poll() keeps the stop event
        // in view.
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR))
            continue;
        std::lock_guard guard(handler_lock_);
        // The handler may have been removed between recv() and the lock; the datagram is then
        // dropped.
        if (!on_message_)
            return;
        if (n < 0) {
            error_status_ = error;
            if (on_error_)
                on_error_(error);
            // These mean the descriptor itself is unusable. Other errors, such as ECONNREFUSED
            // after an ICMP reply, leave the socket working, so the loop goes on.
            if (error == EBADF || error == ENOTSOCK)
                return;
            continue;
        }
        on_message_(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
    }
}

}  // namespace kovplatform
