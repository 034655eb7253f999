#pragma once
// Network tests run in a private network namespace of their own, with only
// the addresses they add. Needs the right to create namespaces (root in CI);
// tests skip when it is missing.
#include <sched.h>
#include <cstdlib>
#include <string>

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

}  // namespace kovtest
