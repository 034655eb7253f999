// Runs a program on a kernel that, as far as the program can tell, has no
// netfilter netlink (and so no nf_tables): the sockets of that kind are
// refused as such a kernel refuses them, with EPROTONOSUPPORT.
//
//   kov_without_netfilter_netlink PROGRAM [ARGUMENT...]
//
// Exit status 127 when the filter cannot be installed or the program not
// started; else the program's own.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "netfilter_netlink_refusal.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kov_without_netfilter_netlink PROGRAM [ARGUMENT...]\n");
        return 127;
    }
    if (!kovtest::refuse_netfilter_netlink()) {
        std::fprintf(stderr, "kov_without_netfilter_netlink: cannot install the filter\n");
        return 127;
    }
    execv(argv[1], argv + 1);
    std::fprintf(stderr, "kov_without_netfilter_netlink: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
