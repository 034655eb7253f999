#pragma once
// Makes this process (and what it runs) see a kernel without netfilter's
// netlink, and so without nf_tables: its sockets are refused with
// EPROTONOSUPPORT, as such a kernel refuses them. For the tests of what
// the TUN channel says then.
#include <linux/netlink.h>
#include <seccomp.h>
#include <sys/socket.h>

#include <cerrno>

namespace kovtest {

// False when the filter cannot be installed.
inline bool refuse_netfilter_netlink() {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (!filter)
        return false;
    const scmp_arg_cmp netlink{0, SCMP_CMP_EQ, AF_NETLINK, 0};
    const scmp_arg_cmp netfilter{2, SCMP_CMP_EQ, NETLINK_NETFILTER, 0};
    const bool ok =
        seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPROTONOSUPPORT), SCMP_SYS(socket), 2, netlink, netfilter) == 0 &&
        seccomp_load(filter) == 0;
    seccomp_release(filter);
    return ok;
}

}  // namespace kovtest
