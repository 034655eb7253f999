#pragma once
// Handles made inside another network namespace than the calling thread's:
// the thread enters it, makes the socket or TUN device (which stay there)
// and comes back at once.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace kovbench {

// f() run in the namespace of that path (empty: here); what it returned.
template <class Function>
auto in_namespace(const std::string& path, Function f) {
    if (path.empty())
        return f();
    const int own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (own < 0 || other < 0 || setns(other, CLONE_NEWNET) != 0)
        abort();  // the namespaces are the benchmark's own: a broken set-up
    auto result = f();
    if (setns(own, CLONE_NEWNET) != 0)
        abort();  // the thread must not stay on the other side
    close(own);
    close(other);
    return result;
}

// A socket in the namespace; -1 on failure.
inline int socket_in(const std::string& ns_path, int type) {
    return in_namespace(ns_path, [type] { return socket(AF_INET, type | SOCK_CLOEXEC, 0); });
}

// A TUN device of that name (no packet information, non-blocking) in the
// namespace; its descriptor, -1 on failure. It goes with the descriptor.
inline int tun_in(const std::string& ns_path, const std::string& name) {
    return in_namespace(ns_path, [&name] {
        const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
        if (fd >= 0 && ioctl(fd, TUNSETIFF, &request) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    });
}

}  // namespace kovbench
