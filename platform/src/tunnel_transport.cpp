#include "kovplatform/tunnel_transport.h"

#include "kovplatform/platform_error.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kovplatform {
namespace {

// Time a blocked stream send waits for room before giving up.
constexpr int kSendRoomTimeoutMs = 5000;

}  // namespace

SocketTransport::SocketTransport(TransportKind kind, int fd) : kind_(kind), fd_(fd) {}

SocketTransport::~SocketTransport() {
    int fd = fd_.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

void SocketTransport::attach(int fd) {
    if (fd < 0)
        throw PlatformError(kErrorInvalidArg, "attach of an invalid socket");
    int expected = -1;
    if (!fd_.compare_exchange_strong(expected, fd))
        throw PlatformError(kErrorInvalidArg, "transport already has a socket");
}

void SocketTransport::shutdown() {
    int fd = fd_.load();
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

void SocketTransport::send(std::span<const uint8_t> frame) {
    int fd = fd_.load();
    if (fd < 0)
        throw PlatformError(kErrorInvalidArg, "transport is not connected");
    std::lock_guard guard(send_lock_);
    size_t done = 0;
    do {
        ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{fd, POLLOUT, 0};
                int rc = ::poll(&p, 1, kSendRoomTimeoutMs);
                if (rc == 0)
                    throw PlatformError(kErrorFail, "transport send timed out");
                if (rc < 0 && errno != EINTR)
                    throw_errno("poll transport");
                continue;
            }
            throw_errno("send on transport");
        }
        done += static_cast<size_t>(n);
        if (kind_ == TransportKind::Datagram)
            break;  // a datagram goes whole or not at all
    } while (done < frame.size());
}

std::optional<size_t> SocketTransport::receive(std::span<uint8_t> buffer) {
    int fd = fd_.load();
    if (fd < 0)
        throw PlatformError(kErrorInvalidArg, "transport is not connected");
    for (;;) {
        // MSG_TRUNC on a datagram socket gives the datagram's real length, so
        // one too long for the buffer is seen as such.
        int flags = MSG_DONTWAIT | (kind_ == TransportKind::Datagram ? MSG_TRUNC : 0);
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), flags);
        if (n >= 0) {
            if (static_cast<size_t>(n) > buffer.size())
                throw PlatformError(0x800700EAu /* more data */,
                                    "datagram of " + std::to_string(n) +
                                        " bytes is longer than the buffer");
            return static_cast<size_t>(n);
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return std::nullopt;
        throw_errno("receive on transport");
    }
}

}  // namespace kovplatform
