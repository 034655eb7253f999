// Runs a program on a kernel that, as far as the program can tell, has no
// netfilter netlink (and so no nf_tables): the sockets of that kind are
// refused as such a kernel refuses them, with EPROTONOSUPPORT.
//
//   kov_without_netfilter_netlink PROGRAM [ARGUMENT...]
//
// Exit status 127 when the filter cannot be installed or the program not
// started; else the program's own.
#include <linux/netlink.h>
#include <seccomp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kov_without_netfilter_netlink PROGRAM [ARGUMENT...]\n");
        return 127;
    }
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    const scmp_arg_cmp netlink{0, SCMP_CMP_EQ, AF_NETLINK, 0};
    const scmp_arg_cmp netfilter{2, SCMP_CMP_EQ, NETLINK_NETFILTER, 0};
    if (!filter ||
        seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPROTONOSUPPORT), SCMP_SYS(socket), 2, netlink, netfilter) != 0 ||
        seccomp_load(filter) != 0) {
        std::fprintf(stderr, "kov_without_netfilter_netlink: cannot install the filter\n");
        return 127;
    }
    seccomp_release(filter);
    execv(argv[1], argv + 1);
    std::fprintf(stderr, "kov_without_netfilter_netlink: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
