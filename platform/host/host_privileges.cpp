/*
 * Collects what the process lacks for the TUN channel into one line. Three independent probes
 * (capability, device, lock folder) each add their own finding, so a user sees all the gaps at
 * once instead of one per attempt. The probes only ask the kernel and open or create nothing.
 */
#include "host_privileges.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr char kTunDevice[] = "/dev/net/tun";

bool has_net_admin() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the call fills two 32-bit words per set, so the array must have both.
    // CAP_NET_ADMIN is 12: the test below reads bit 12 of data[0].
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

// Why this process cannot make files in the folder (or make the folder);
// empty when it can.
std::string write_access_problem(const std::string& folder) {
    std::string target = folder;
    if (access(folder.c_str(), F_OK) != 0 && errno == ENOENT) {
        // "/run/x" gives "/run", "/x" gives "/" and "x" gives "."; a parent that is missing too is
        // reported by the check below.
        const size_t slash = folder.find_last_of('/');
        target = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    }
    // Making an entry in a folder takes both write and search permission; AT_EACCESS judges by the
    // effective ids.
    if (faccessat(AT_FDCWD, target.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return target + ": " + std::strerror(errno);
    return {};
}

}  // namespace

std::string tun_channel_privilege_problem(const std::string& lock_folder) {
    std::string missing;
    const auto add = [&missing](const std::string& what) { missing += (missing.empty() ? "" : "; ") + what; };
    if (!has_net_admin())
        add("this process has no CAP_NET_ADMIN");
    if (faccessat(AT_FDCWD, kTunDevice, R_OK | W_OK, AT_EACCESS) != 0)
        add(std::string(kTunDevice) + ": " + std::strerror(errno));
    if (std::string access = write_access_problem(lock_folder); !access.empty())
        add(access);
    if (missing.empty())
        return {};
    return std::string("the TUN channel needs root, or CAP_NET_ADMIN with access to ") + kTunDevice +
           " and write access to " + lock_folder + " (" + missing + ")";
}
