#include "socket_errors.h"

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kovplatform {

bool report_send_errors(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return false;
    // Only an IP socket has an error queue: another kind (a local socket)
    // would take a read of it for a read of its data.
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6)
        return false;
    const int on = 1;
    // An IPv6 socket carries IPv4 too (mapped addresses): it takes both.
    bool asked = ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0;
    if (local.ss_family == AF_INET6)
        asked = ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on) == 0;
    return asked;
}

int drain_error_queue(int fd) {
    int drained = 0;
    for (;;) {
        char data[512];
        char control[512];
        iovec vector{data, sizeof data};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
            if (errno == EINTR)
                continue;
            return drained;
        }
        ++drained;
    }
}

}  // namespace kovplatform
