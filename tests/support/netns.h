#pragma once
// Network tests run in a private network namespace of their own, with only
// the addresses they add. Needs the right to create namespaces (root in CI);
// tests skip when it is missing.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kovtest {

// Moves this process's thread, and everything it starts later, into a fresh
// network namespace with loopback up. Once per process; false when refused.
inline bool enter_private_network() {
    static int state = 0;
    if (state == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            state = -1;
        else
            state = system("ip link set lo up") == 0 ? 1 : -1;
    }
    return state > 0;
}

// An IPv4 address that never answers: a veth pair whose far end has no
// address, reached through a fixed neighbour entry, so every packet sent to
// it is dropped there. Empty when it cannot be set up.
inline std::string add_silent_peer() {
    static std::string address;
    if (address.empty() &&
        system("ip link add kovs0 type veth peer name kovs1 && ip addr add 10.200.0.1/24 dev kovs0 && "
               "ip link set kovs0 up && ip link set kovs1 up && "
               "ip neigh add 10.200.0.2 lladdr 02:00:00:00:00:02 dev kovs0 nud permanent") == 0)
        address = "10.200.0.2";
    return address;
}

// A second network namespace beside the one this process runs in (a
// gateway's, say), held by a descriptor of this process: it goes when the
// process goes, whatever way the test ends. Programs run in it through
// nsenter; the process itself stays where it was.
class HeldNetworkNamespace {
public:
    HeldNetworkNamespace() {
        int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (own < 0)
            return;
        if (unshare(CLONE_NEWNET) == 0) {
            fd_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
            if (setns(own, CLONE_NEWNET) != 0)
                abort();  // the test process must not stay in the other namespace
        }
        close(own);
        if (fd_ >= 0)
            path_ = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_);
    }
    ~HeldNetworkNamespace() {
        if (fd_ >= 0)
            close(fd_);
    }
    HeldNetworkNamespace(const HeldNetworkNamespace&) = delete;
    HeldNetworkNamespace& operator=(const HeldNetworkNamespace&) = delete;

    bool ok() const { return fd_ >= 0; }
    // A path naming the namespace, for "ip link set ... netns PATH".
    const std::string& path() const { return path_; }
    // The command prefix that runs a program in the namespace.
    std::vector<std::string> enter() const { return {"nsenter", "--net=" + path_}; }
    std::string shell(const std::string& command) const { return "nsenter --net=" + path_ + " " + command; }

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace kovtest
