#include "syscall_filter.h"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/netlink.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace pac_evaluator {
namespace {

// The filter being built, released at scope end.
class Filter {
public:
    Filter() : context_(seccomp_init(SCMP_ACT_KILL_PROCESS)) {}
    ~Filter() {
        if (context_)
            seccomp_release(context_);
    }
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    explicit operator bool() const { return context_ != nullptr; }
    scmp_filter_ctx get() const { return context_; }

private:
    scmp_filter_ctx context_;
};

// Calls the script engine, the C library's memory, time, file and resolver
// code make as the evaluator runs a script (found by tracing evaluations),
// with the few calls the sanitizer runtimes add: allowed with any argument.
// Reading files is safe to allow as it stands because the only way to open
// one is read-only (below) and the evaluator runs as an unprivileged user.
constexpr int kAllowed[] = {
    // memory
    SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect), SCMP_SYS(madvise),
    // descriptors it holds (its input and output, files opened read-only,
    // the resolver's sockets); writing reaches no file (RLIMIT_FSIZE 0)
    SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64), SCMP_SYS(write), SCMP_SYS(writev), SCMP_SYS(lseek),
    SCMP_SYS(close), SCMP_SYS(fcntl), SCMP_SYS(fadvise64),
    // looking at files by name
    SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(stat), SCMP_SYS(lstat), SCMP_SYS(access),
    SCMP_SYS(faccessat), SCMP_SYS(faccessat2), SCMP_SYS(readlink), SCMP_SYS(readlinkat), SCMP_SYS(getcwd),
    // name look-ups over UDP or TCP (sockets restricted below)
    SCMP_SYS(connect), SCMP_SYS(bind), SCMP_SYS(sendto), SCMP_SYS(sendmsg), SCMP_SYS(sendmmsg),
    SCMP_SYS(recvfrom), SCMP_SYS(recvmsg), SCMP_SYS(setsockopt), SCMP_SYS(getsockopt), SCMP_SYS(getsockname),
    SCMP_SYS(getpeername), SCMP_SYS(poll), SCMP_SYS(ppoll),
    // time, identity, randomness
    SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(time),
    SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep), SCMP_SYS(uname), SCMP_SYS(getrandom), SCMP_SYS(getpid),
    SCMP_SYS(gettid), SCMP_SYS(getppid), SCMP_SYS(getuid), SCMP_SYS(geteuid), SCMP_SYS(getgid),
    SCMP_SYS(getegid), SCMP_SYS(getrlimit), SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity),
    // signals, locks and the end
    SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),
    SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(exit), SCMP_SYS(exit_group),
};

// A comparison of the call's argument number index: op with a (and b, the
// value, for a masked comparison, whose a is the mask).
scmp_arg_cmp argument(unsigned index, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
    return scmp_arg_cmp{index, op, a, b};
}

bool failed(std::string& why, const char* step, int result) {
    why = std::string("seccomp: ") + step + ": " + std::strerror(-result);
    return false;
}

// Calls allowed only with some arguments. Each entry is one rule; a call
// with other arguments meets the filter's default (the process ends), or
// for the local socket the refusal.
bool add_restricted(scmp_filter_ctx filter, std::string& why) {
    const pid_t self = getpid();
    // Files open read-only, never created nor truncated.
    const scmp_datum_t open_mask = O_ACCMODE | O_CREAT | O_TRUNC;
    struct Rule {
        const char* what;
        uint32_t action;
        int call;
        scmp_arg_cmp compare;
    };
    const Rule rules[] = {
        {"openat", SCMP_ACT_ALLOW, SCMP_SYS(openat), argument(2, SCMP_CMP_MASKED_EQ, open_mask, O_RDONLY)},
        {"open", SCMP_ACT_ALLOW, SCMP_SYS(open), argument(1, SCMP_CMP_MASKED_EQ, open_mask, O_RDONLY)},
        // Sockets of the name look-ups; the routing socket the C library
        // reads its own addresses through.
        {"socket AF_INET", SCMP_ACT_ALLOW, SCMP_SYS(socket), argument(0, SCMP_CMP_EQ, AF_INET)},
        {"socket AF_INET6", SCMP_ACT_ALLOW, SCMP_SYS(socket), argument(0, SCMP_CMP_EQ, AF_INET6)},
        {"socket AF_UNIX", SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), argument(0, SCMP_CMP_EQ, AF_UNIX)},
        {"ioctl FIONREAD", SCMP_ACT_ALLOW, SCMP_SYS(ioctl), argument(1, SCMP_CMP_EQ, FIONREAD)},
        // Reading its own limits, not setting any.
        {"prlimit64", SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), argument(2, SCMP_CMP_EQ, 0)},
        // Signals to itself only (abort).
        {"tgkill", SCMP_ACT_ALLOW, SCMP_SYS(tgkill), argument(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(self))},
        {"kill", SCMP_ACT_ALLOW, SCMP_SYS(kill), argument(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(self))},
    };
    for (const Rule& rule : rules)
        if (const int result = seccomp_rule_add(filter, rule.action, rule.call, 1, rule.compare); result != 0)
            return failed(why, rule.what, result);
    const int netlink = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(socket), 2,
                                         argument(0, SCMP_CMP_EQ, AF_NETLINK),
                                         argument(2, SCMP_CMP_EQ, NETLINK_ROUTE));
    if (netlink != 0)
        return failed(why, "socket AF_NETLINK", netlink);
    return true;
}

}  // namespace

bool install_syscall_filter(std::string& why) {
    why.clear();
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        why = std::string("PR_SET_NO_NEW_PRIVS: ") + std::strerror(errno);
        return false;
    }
    Filter filter;
    if (!filter) {
        why = "seccomp: the filter could not be made";
        return false;
    }
    // Calls of another architecture's numbering (a 32-bit entry) end it too.
    if (const int result = seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS))
        return failed(why, "the action for other architectures", result);
    for (const int call : kAllowed)
        if (const int result = seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, call, 0); result != 0)
            return failed(why, ("call " + std::to_string(call)).c_str(), result);
    if (!add_restricted(filter.get(), why))
        return false;
    if (const int result = seccomp_load(filter.get()); result != 0)
        return failed(why, "load", result);
    return true;
}

}  // namespace pac_evaluator
