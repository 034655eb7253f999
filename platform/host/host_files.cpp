#include "host_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "kovplatform/platform_error.h"
#include "kovplatform/private_files.h"
#include "kovplatform/state_dir.h"

StateDirCheck check_state_dir() {
    StateDirCheck check;
    try {
        check.path = kovplatform::state_dir();
    } catch (const kovplatform::PlatformError& error) {
        // The layer names the folder itself; the caller names it once.
        std::string reason = error.what();
        static constexpr std::string_view kPrefix = "state directory ";
        if (size_t colon = reason.find(": "); reason.compare(0, kPrefix.size(), kPrefix) == 0 && colon != std::string::npos)
            reason.erase(0, colon + 2);
        check.reason = reason;
        return check;
    }
    struct stat info{};
    if (stat(check.path.c_str(), &info) != 0) {
        check.reason = std::string("cannot reach it: ") + std::strerror(errno);
    } else if (!S_ISDIR(info.st_mode)) {
        check.reason = "it is not a directory";
    } else {
        // A file made and removed again: the one test that holds for root
        // and for read-only file systems alike.
        std::string probe = check.path + "/.tirnel-host-XXXXXX";
        int fd = mkstemp(probe.data());
        if (fd < 0) {
            check.reason = std::string("cannot write in it: ") + std::strerror(errno);
        } else {
            close(fd);
            unlink(probe.c_str());
        }
    }
    return check;
}

const char kStateDirLockName[] = "tirnel-host.lock";

namespace {

// A lock tried by "tirnel-host status" is let go at once; a host that finds
// it held tries again for this long before it takes the holder for a host.
constexpr int kBriefHoldTries = 50;
constexpr useconds_t kBriefHoldPauseUs = 10000;

// The process id the owner of the lock wrote into it; empty when unreadable.
std::string lock_owner(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(kovplatform::fopen_private_read(path), fclose);
    char text[32] = {};
    if (!file || !std::fgets(text, sizeof text, file.get()))
        return {};
    std::string owner(text);
    while (!owner.empty() && (owner.back() == '\n' || owner.back() == '\r'))
        owner.pop_back();
    return owner.find_first_not_of("0123456789") == std::string::npos ? owner : std::string();
}

}  // namespace

StateDirLock::StateDirLock(const std::string& state_dir, std::string& reason) {
    const std::string path = state_dir + "/" + kStateDirLockName;
    fd_ = kovplatform::open_private_file(path, O_NONBLOCK);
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
        close(fd_);
        fd_ = -1;
        if (error != EWOULDBLOCK) {
            reason = "cannot lock " + path + ": " + std::strerror(error);
            return;
        }
        std::string owner = lock_owner(path);
        reason = "already running with this state directory " + state_dir +
                 (owner.empty() ? std::string() : " (process " + owner + ")");
        return;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        return;  // the lock holds without the note of its owner
}

StateDirLock::~StateDirLock() {
    if (fd_ < 0)
        return;
    // No process id outlives its host: once reused, it would name another
    // process.
    if (ftruncate(fd_, 0) != 0) {
        // The next host writes its own over it; the lock tells who runs.
    }
    close(fd_);
}
