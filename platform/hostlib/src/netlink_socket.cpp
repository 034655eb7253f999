/*
 * Opens netlink sockets and empties them. Both drains loop until the kernel reports nothing left,
 * sharing one rule for failed reads: go on, stop, or throw. A loss met on the way is remembered
 * and returned at the end, so the datagrams after it are still handed over. The buffer is reused
 * by the next read, so a callback must copy whatever it keeps.
 */
#include "netlink_socket.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "kovplatform/platform_error.h"

namespace kovplatform::detail {

UniqueFd open_netlink_socket(int protocol, uint32_t groups, bool nonblocking, const char* what) {
    UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), protocol));
    if (!fd.valid())
        throw_errno(std::string(what) + " socket");
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = groups;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        throw_errno(std::string(what) + " bind");
    return fd;
}

// The group is given by its number, not as a bit of a mask: group 33 has no bit in the 32-bit mask
// that bind takes.
void join_netlink_group(int fd, int group, const char* what) {
    if (setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0)
        throw_errno(std::string(what) + " membership");
}

namespace {

// After a read that failed with error: true to read on (interrupted, or
// messages dropped, which sets lost), false when the socket is empty; any
// other failure throws.
bool read_on_after(int error, bool& lost, const char* what) {
    if (error == EINTR)
        return true;
    if (error == EAGAIN || error == EWOULDBLOCK)
        return false;
    if (error == ENOBUFS) {
        lost = true;
        return true;
    }
    errno = error;
    throw_errno(std::string(what) + " receive");
}

}  // namespace

bool drain_netlink(int fd, std::span<uint8_t> buffer, int flags,
                   const std::function<void(std::span<const uint8_t>)>& each, const char* what) {
    bool lost = false;
    for (;;) {
        // With flags of 0 only a non-blocking descriptor ends this loop; a blocking one would wait
        // here once the queue is empty.
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), flags);
        // Under MSG_TRUNC recv returns the datagram's full length: 20000 bytes into a buffer of
        // 16384 give n = 20000, and the span is held to 16384.
        if (n >= 0)
            each(buffer.first(std::min(static_cast<size_t>(n), buffer.size())));
        else if (!read_on_after(errno, lost, what))
            return lost;
    }
}

bool drain_netlink_batched(int fd, std::span<uint8_t> buffer, size_t slot,
                           const std::function<void(std::span<const uint8_t>)>& each, const char* what) {
    constexpr size_t kMostSlots = 64;
    // A buffer of 524288 bytes in slots of 16384 makes 32. A slot of 0, or one larger than the
    // buffer, makes none, and the plain drain takes over with the whole buffer.
    const size_t slots = std::min(kMostSlots, slot ? buffer.size() / slot : 0);
    if (slots == 0)
        return drain_netlink(fd, buffer, 0, each, what);
    iovec vectors[kMostSlots];
    mmsghdr messages[kMostSlots];
    bool lost = false;
    for (;;) {
        // Set up afresh each round, since recvmmsg writes its results into these headers.
        for (size_t i = 0; i < slots; ++i) {
            vectors[i] = {buffer.data() + i * slot, slot};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(fd, messages, static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (read_on_after(errno, lost, what))
                continue;
            return lost;
        }
        // Only the first n slots were filled in this round; the rest may hold bytes of an earlier
        // one.
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            if (messages[i].msg_hdr.msg_flags & MSG_TRUNC)
                lost = true;
            each(buffer.subspan(i * slot, std::min<size_t>(messages[i].msg_len, slot)));
        }
        // With 32 slots, 5 datagrams end the drain without another call, while 32 lead to a
        // further read, which ends it with EAGAIN if nothing more came.
        if (static_cast<size_t>(n) < slots)
            return lost;
    }
}

}  // namespace kovplatform::detail
