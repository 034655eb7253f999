#include "host_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>

#include "kovplatform/platform_error.h"
#include "kovplatform/private_files.h"
#include "kovplatform/state_dir.h"

StateDirCheck check_state_dir() {
    StateDirCheck check;
    try {
        check.folder.emplace(kovplatform::open_state_dir());
    } catch (const kovplatform::PlatformError& error) {
        // The layer names the folder itself; the caller names it once.
        std::string reason = error.what();
        static constexpr std::string_view kPrefix = "state directory ";
        if (size_t colon = reason.find(": "); reason.compare(0, kPrefix.size(), kPrefix) == 0 && colon != std::string::npos)
            reason.erase(0, colon + 2);
        check.reason = reason;
        return check;
    }
    check.path = check.folder->path();
    // A file made and removed again: the one test that holds for root and
    // for read-only file systems alike. The folder is private: a name left
    // by an earlier host of the same process id is its own.
    const int folder = check.folder->fd();
    const std::string probe = ".tirnel-host-" + std::to_string(getpid());
    unlinkat(folder, probe.c_str(), 0);
    int fd = openat(folder, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        check.reason = std::string("cannot write in it: ") + std::strerror(errno);
    } else {
        close(fd);
        unlinkat(folder, probe.c_str(), 0);
    }
    return check;
}

const char kStateDirLockName[] = "tirnel-host.lock";

namespace {

// A lock tried by "tirnel-host status" is let go at once; a host that finds
// it held tries again for this long before it takes the holder for a host.
constexpr int kBriefHoldTries = 50;
constexpr useconds_t kBriefHoldPauseUs = 10000;

// The process that holds the write lock (flock) on the file open at fd, as
// the kernel lists it in /proc/locks; empty when it is not found. The file
// itself holds no process id: one left behind by a host that was killed
// would name another process once the id is reused.
std::string lock_holder(int fd) {
    struct stat info{};
    std::ifstream locks("/proc/locks");
    if (fstat(fd, &info) != 0 || !locks)
        return {};
    char place[64];
    std::snprintf(place, sizeof place, "%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's
        // line has "->" after its number.
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, where;
        if (!(fields >> number >> kind >> mode >> access >> pid >> where) || kind != "FLOCK" || access != "WRITE")
            continue;
        if (where == place && pid.find_first_not_of("0123456789") == std::string::npos)
            return pid;
    }
    return {};
}

}  // namespace

StateDirLock::StateDirLock(const kovplatform::StateDirHandle& state_dir, std::string& reason) {
    const std::string path = state_dir.path() + "/" + kStateDirLockName;
    fd_ = kovplatform::open_private_file_at(state_dir.fd(), kStateDirLockName, path, O_NONBLOCK);
    if (fd_ < 0) {
        reason = "cannot open the lock file " + path + ": " + std::strerror(errno);
        return;
    }
    int locked = flock(fd_, LOCK_EX | LOCK_NB);
    for (int tries = 1; locked != 0 && errno == EWOULDBLOCK && tries < kBriefHoldTries; ++tries) {
        usleep(kBriefHoldPauseUs);
        locked = flock(fd_, LOCK_EX | LOCK_NB);
    }
    if (locked != 0) {
        int error = errno;
        const std::string owner = error == EWOULDBLOCK ? lock_holder(fd_) : std::string();
        close(fd_);
        fd_ = -1;
        if (error != EWOULDBLOCK) {
            reason = "cannot lock " + path + ": " + std::strerror(error);
            return;
        }
        reason = "already running with this state directory " + state_dir.path() +
                 (owner.empty() ? std::string() : " (process " + owner + ")");
        return;
    }
    // An older host wrote its process id here: it goes.
    if (ftruncate(fd_, 0) != 0)
        return;  // the lock holds all the same
}

StateDirLock::~StateDirLock() {
    if (fd_ >= 0)
        close(fd_);
}
