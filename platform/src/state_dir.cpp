#include "kovplatform/state_dir.h"

#include "kovplatform/platform_error.h"
#include "private_files.h"
#include "trusted_folder.h"
#include "unique_fd.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace kovplatform {
namespace {

// Never destroyed: objects torn down at exit may still ask for the folder.
struct Override {
    std::mutex lock;
    std::string path;
};
Override& override_state() {
    static Override* instance = new Override;
    return *instance;
}

std::string default_state_dir() {
    if (const char* env = std::getenv("TIRNEL_STATE_DIR"); env && *env)
        return env;
    if (geteuid() == 0)
        return "/var/lib/tirnel";
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg)
        return std::string(xdg) + "/tirnel";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.local/state/tirnel";
    // Never a shared folder such as /tmp: another user could own it first.
    throw PlatformError(kErrorNotFound,
                        "no state directory: HOME and XDG_STATE_HOME are unset; give one with --state-dir or "
                        "TIRNEL_STATE_DIR");
}

// The state directories checked in this process; never destroyed, as
// objects torn down at exit may still ask.
struct Checked {
    std::mutex lock;
    std::set<std::string> dirs;
};
Checked& checked_state() {
    static Checked* instance = new Checked;
    return *instance;
}

// Removes the symbolic links inside the folder and its folders, never
// following one: a link planted while the state directory was open to others
// would otherwise lead its files elsewhere. A file of another user is moved
// out of the way (its owner may hold it open to read what is written to it);
// a folder of another user inside it is refused.
void remove_planted_links(int folder, const std::string& path) {
    detail::UniqueFd listing(dup(folder));
    std::unique_ptr<DIR, int (*)(DIR*)> dir(listing.valid() ? fdopendir(listing.get()) : nullptr, closedir);
    if (!dir)
        throw_errno("state directory " + path);
    listing.release();  // the DIR owns it now
    while (dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat info {};
        if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;  // gone meanwhile
        if (S_ISLNK(info.st_mode)) {
            if (unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
                throw_errno("state directory " + path + " refused: cannot remove the link " + name);
        } else if (S_ISDIR(info.st_mode)) {
            if (info.st_uid != geteuid())
                throw PlatformError(kErrorAccessDenied, "state directory " + path + " refused: its folder " + name +
                                                            " belongs to user " + std::to_string(info.st_uid));
            detail::UniqueFd child(openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.valid())
                throw_errno("state directory " + path + "/" + name);
            remove_planted_links(child.get(), path + "/" + name);
        } else if (info.st_uid != geteuid() && name.find(".foreign-") == std::string::npos) {
            if (!detail::move_foreign_aside(folder, name, path + "/" + name, info.st_uid) && errno != ENOENT)
                throw_errno("state directory " + path + " refused: cannot move aside the file " + name);
        }
    }
}

// Opens the folder through folders no other user can change, made when
// missing with create; it must belong to this user and is set to mode 0700.
// The first time in a process, links inside it are removed.
detail::UniqueFd open_private_folder(const std::string& dir, bool create) {
    detail::UniqueFd fd = detail::open_trusted_folder(dir, "state directory " + dir, create);
    struct stat info{};
    if (fstat(fd.get(), &info) != 0)
        throw_errno("state directory " + dir);
    if (info.st_uid != geteuid())
        throw PlatformError(kErrorAccessDenied, "state directory " + dir + " refused: it belongs to user " +
                                                    std::to_string(info.st_uid) + ", not to this user (" +
                                                    std::to_string(geteuid()) + ")");
    if ((info.st_mode & 07777) != 0700 && fchmod(fd.get(), 0700) != 0)
        throw_errno("state directory " + dir + " refused: cannot set its mode to 0700");
    Checked& checked = checked_state();
    std::lock_guard guard(checked.lock);
    if (!checked.dirs.count(dir)) {
        remove_planted_links(fd.get(), dir);
        checked.dirs.insert(dir);
    }
    return fd;
}

}  // namespace

bool detail::inside_checked_state_dir(const std::string& folder) {
    Checked& checked = checked_state();
    std::lock_guard guard(checked.lock);
    for (const std::string& dir : checked.dirs)
        if (folder.size() > dir.size() + 1 && folder.compare(0, dir.size(), dir) == 0 && folder[dir.size()] == '/')
            return true;
    return false;
}

void set_state_dir(const std::string& path) {
    Override& o = override_state();
    std::lock_guard lock(o.lock);
    o.path = path;
}

namespace {

// The folder chosen by the override, the environment or the default, without
// trailing separators.
std::string chosen_state_dir() {
    std::string dir;
    {
        Override& o = override_state();
        std::lock_guard lock(o.lock);
        dir = o.path.empty() ? default_state_dir() : o.path;
    }
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

}  // namespace

StateDirHandle::~StateDirHandle() {
    if (fd_ >= 0)
        close(fd_);
}

StateDirHandle& StateDirHandle::operator=(StateDirHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            close(fd_);
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

StateDirHandle open_state_dir() {
    std::string dir = chosen_state_dir();
    detail::UniqueFd fd = open_private_folder(dir, true);
    return StateDirHandle(std::move(dir), fd.release());
}

StateDirHandle open_existing_state_dir() {
    std::string dir = chosen_state_dir();
    struct stat info{};
    if (stat(dir.c_str(), &info) != 0 && errno == ENOENT)
        throw PlatformError(kErrorNotFound, "state directory " + dir + " does not exist");
    detail::UniqueFd fd = open_private_folder(dir, false);
    return StateDirHandle(std::move(dir), fd.release());
}

std::string state_dir() {
    return open_state_dir().path();
}

std::string existing_state_dir() {
    return open_existing_state_dir().path();
}

std::string native_path(std::string_view path) {
    std::string out(path);
    for (char& c : out)
        if (c == '\\')
            c = '/';
    return out;
}

std::string state_path(std::string_view relative) {
    std::string rel = native_path(relative);
    if (rel.empty() || rel.front() == '/')
        return {};
    size_t start = 0;
    while (start <= rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos)
            end = rel.size();
        if (rel.compare(start, end - start, "..") == 0 && end - start == 2)
            return {};
        start = end + 1;
    }
    return state_dir() + "/" + rel;
}

}  // namespace kovplatform
