/*
 * Sets and reads a socket's kernel queues through socket options; a refusal is ignored or becomes
 * nullopt, never an exception.
 */
#include "socket_buffers.h"

#include <linux/sock_diag.h>
#include <sys/socket.h>

namespace kovplatform {

void size_socket_buffers(int fd, int bytes) {
    const int options[][2] = {{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}};
    for (const auto& option : options)
        if (::setsockopt(fd, SOL_SOCKET, option[0], &bytes, sizeof bytes) != 0)
            ::setsockopt(fd, SOL_SOCKET, option[1], &bytes, sizeof bytes);
}

std::optional<uint64_t> socket_drops(int fd) {
    uint32_t counters[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof counters;
    // A kernel with fewer counters succeeds but shortens length; the zero left in the drops slot
    // would then pass for a real count.
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, counters, &length) != 0 ||
        length < (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t))
        return std::nullopt;
    return counters[SK_MEMINFO_DROPS];
}

}  // namespace kovplatform
