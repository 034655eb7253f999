#include "netlink_socket.h"

#include <linux/netlink.h>
#include <sys/socket.h>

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

void join_netlink_group(int fd, int group, const char* what) {
    if (setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0)
        throw_errno(std::string(what) + " membership");
}

bool drain_netlink(int fd, std::span<uint8_t> buffer, int flags,
                   const std::function<void(std::span<const uint8_t>)>& each, const char* what) {
    bool lost = false;
    for (;;) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), flags);
        if (n >= 0) {
            each(buffer.first(std::min(static_cast<size_t>(n), buffer.size())));
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return lost;
        if (errno == ENOBUFS) {
            lost = true;
            continue;
        }
        throw_errno(std::string(what) + " receive");
    }
}

}  // namespace kovplatform::detail
