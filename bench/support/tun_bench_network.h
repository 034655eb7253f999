#pragma once
// The TUN benchmark's network: the process moves into a fresh network
// namespace (the client's) and holds a second one beside it (the far
// side's: the gateway and the hosts behind it), joined by a veth pair. Both
// are the process's alone and go with it however it ends: the client's with
// the process, the far one with the descriptor that holds it, the veth pair
// and the TUN device with their namespaces.
#include <fcntl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../../tests/support/netns.h"

namespace kovbench {

inline constexpr char kClientOuter[] = "10.201.0.1";
inline constexpr char kFarOuter[] = "10.201.0.2";
inline constexpr char kClientInside[] = "10.99.0.2";
inline constexpr char kFarInside[] = "10.99.0.1";  // behind the tunnel
inline constexpr uint16_t kGatewayPort = 4501;        // the far side's UDP port
inline constexpr uint16_t kInsidePort = 9001;         // where tunnel traffic goes

class TunBenchNetwork {
public:
    // Empty when built, else why not: "skip: ..." when this machine cannot
    // run it at all (no root, no TUN device, no namespaces).
    std::string build() {
        if (geteuid() != 0)
            return "skip: needs root for network namespaces and a TUN device";
        if (access("/dev/net/tun", R_OK | W_OK) != 0)
            return "skip: no /dev/net/tun";
        if (unshare(CLONE_NEWNET) != 0)
            return "skip: cannot create a network namespace";
        own_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        far_ = std::make_unique<kovtest::HeldNetworkNamespace>();
        if (own_ < 0 || !far_->ok() || (far_fd_ = open(far_->path().c_str(), O_RDONLY | O_CLOEXEC)) < 0)
            return "a namespace for the far side";
        const std::vector<std::string> commands = {
            "ip link set lo up",
            "ip link add kb0 type veth peer name kb1 && ip link set kb1 netns " + far_->path(),
            std::string("ip addr add ") + kClientOuter + "/24 dev kb0 && ip link set kb0 up",
            far_->shell("ip link set lo up"),
            far_->shell(std::string("ip addr add ") + kFarOuter + "/24 dev kb1"),
            far_->shell("ip link set kb1 up"),
        };
        for (const std::string& command : commands)
            if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
                return command;
        return "";
    }
    ~TunBenchNetwork() {
        if (own_ >= 0)
            close(own_);
        if (far_fd_ >= 0)
            close(far_fd_);
    }

    // A socket made in the far namespace (this thread comes back at once).
    int far_socket(int type) const {
        int fd = -1;
        if (setns(far_fd_, CLONE_NEWNET) == 0) {
            fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
            if (setns(own_, CLONE_NEWNET) != 0)
                abort();  // the process must not stay on the far side
        }
        return fd;
    }

private:
    int own_ = -1;
    int far_fd_ = -1;
    std::unique_ptr<kovtest::HeldNetworkNamespace> far_;
};

}  // namespace kovbench
