#include "host_network_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "kovplatform/private_files.h"

namespace {

constexpr int kTakeTries = 8;  // a file removed under us each time is given up on

// The lock file of this process's network namespace.
std::string lock_path(const std::string& folder) {
    struct stat name_space{};
    if (stat("/proc/self/ns/net", &name_space) != 0)
        return folder + "/host.lock";  // no way to tell namespaces apart: one lock for all
    return folder + "/host-net-" + std::to_string(name_space.st_ino) + ".lock";
}

struct LockNote {
    std::string pid;
    std::string state_dir;
};

// The owner's note: its process id and state directory; nullopt when it
// cannot be read (yet).
std::optional<LockNote> read_lock_note(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(kovplatform::fopen_private_read(path), fclose);
    char pid[32] = {};
    char state_dir[4096] = {};
    if (!file || !std::fgets(pid, sizeof pid, file.get()) || !std::fgets(state_dir, sizeof state_dir, file.get()))
        return std::nullopt;
    LockNote note{pid, state_dir};
    for (std::string* line : {&note.pid, &note.state_dir})
        while (!line->empty() && (line->back() == '\n' || line->back() == '\r'))
            line->pop_back();
    if (note.pid.empty() || note.pid.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return note;
}

// "process N, state directory DIR" from the owner's note; empty when it
// cannot be read (yet).
std::string network_lock_owner(const std::string& path) {
    const std::optional<LockNote> note = read_lock_note(path);
    return note ? "process " + note->pid + ", state directory " + note->state_dir : std::string();
}

bool same_file(int fd, const std::string& path) {
    struct stat opened{}, named{};
    return fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

}  // namespace

std::string network_lock_folder(const std::string& given) {
    return given.empty() ? "/run/tirnel" : given;
}

NetworkLock::NetworkLock(const std::string& folder, const std::string& state_dir, std::string& reason) {
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        reason = "cannot make the folder of the machine's host lock " + folder + ": " + std::strerror(errno);
        return;
    }
    struct stat info{};
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        reason = "the folder of the machine's host lock " + folder + " is not a directory";
        return;
    }
    const std::string path = lock_path(folder);
    for (int attempt = 0; attempt < kTakeTries; ++attempt) {
        int fd = kovplatform::open_private_file(path, O_NONBLOCK);
        if (fd < 0) {
            reason = "cannot open the machine's host lock " + path + ": " + std::strerror(errno);
            return;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            close(fd);
            if (error != EWOULDBLOCK) {
                reason = "cannot lock " + path + ": " + std::strerror(error);
                return;
            }
            const std::string owner = network_lock_owner(path);
            reason = "another tirnel-host runs on this machine: " + (owner.empty() ? "see " + path : owner);
            return;
        }
        // The owner before us removes the file as it lets go: a lock on the
        // removed file is no lock on the one a third host makes.
        if (same_file(fd, path)) {
            fd_ = fd;
            path_ = path;
            break;
        }
        close(fd);
    }
    if (fd_ < 0) {
        reason = "cannot take the machine's host lock " + path + ": it was removed each time";
        return;
    }
    // A note left behind is a dead owner's: it held the lock until it died.
    if (const std::optional<LockNote> dead = read_lock_note(path); dead && dead->state_dir.rfind('/', 0) == 0)
        dead_owner_state_dir_ = dead->state_dir;
    const std::string note = std::to_string(getpid()) + "\n" + state_dir + "\n";
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, note.data(), note.size(), 0) != static_cast<ssize_t>(note.size()))
        return;  // the lock holds without the note of its owner
}

NetworkLock::~NetworkLock() {
    if (fd_ < 0)
        return;
    unlink(path_.c_str());  // while still held: see the constructor
    close(fd_);
}
