#include "confinement.h"

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "pac_evaluator_protocol.h"
#include "syscall_filter.h"

namespace pac_evaluator {
namespace {

using namespace kovplatform::pac_evaluator;

// The sanitizers map terabytes of shadow memory: an address-space limit
// would end every sanitized evaluator, so those builds go without it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kLimitAddressSpace = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif
#else
constexpr bool kLimitAddressSpace = true;
#endif

bool fail_step(std::string& why, const char* step) {
    why = std::string(step) + ": " + std::strerror(errno);
    return false;
}

bool limit(int resource, rlim_t soft, rlim_t hard) {
    const rlimit value{soft, hard};
    return setrlimit(resource, &value) == 0;
}

// Gives up root's user, group and supplementary groups for good.
bool drop_root(std::string& why) {
    if (getuid() != 0 && geteuid() != 0)
        return true;
    if (setgroups(0, nullptr) != 0)
        return fail_step(why, "setgroups");
    if (setresgid(kUnprivilegedGroup, kUnprivilegedGroup, kUnprivilegedGroup) != 0)
        return fail_step(why, "setresgid");
    if (setresuid(kUnprivilegedUser, kUnprivilegedUser, kUnprivilegedUser) != 0)
        return fail_step(why, "setresuid");
    if (setresuid(0, 0, 0) == 0) {
        errno = EPERM;
        return fail_step(why, "root's rights came back");
    }
    return true;
}

}  // namespace

bool confine_process(pid_t parent, std::string& why) {
    why.clear();
    // The spawn closed them already; this holds for any way of starting it.
    if (close_range(3, UINT_MAX, 0) != 0)
        return fail_step(why, "close_range");
    if (!drop_root(why))
        return false;
    // After the change of user, which clears the parent-death signal.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        return fail_step(why, "PR_SET_PDEATHSIG");
    if (getppid() != parent)
        return false;  // the parent ended before the signal was set
    if (!limit(RLIMIT_CPU, kCpuSeconds, kCpuSeconds + 1))
        return fail_step(why, "RLIMIT_CPU");
    if (kLimitAddressSpace && !limit(RLIMIT_AS, kAddressSpaceBytes, kAddressSpaceBytes))
        return fail_step(why, "RLIMIT_AS");
    if (!limit(RLIMIT_FSIZE, 0, 0))
        return fail_step(why, "RLIMIT_FSIZE");
    if (!limit(RLIMIT_NOFILE, kOpenFiles, kOpenFiles))
        return fail_step(why, "RLIMIT_NOFILE");
    if (!limit(RLIMIT_CORE, 0, 0))
        return fail_step(why, "RLIMIT_CORE");
    // No process or thread of its own: for a user without root's rights a
    // limit of none holds whatever that user runs elsewhere.
    if (!limit(RLIMIT_NPROC, 0, 0))
        return fail_step(why, "RLIMIT_NPROC");
    // Last: from here on only the calls the script engine needs.
    return install_syscall_filter(why);
}

}  // namespace pac_evaluator
