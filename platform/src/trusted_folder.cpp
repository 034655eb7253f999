/*
 * Opens a folder by walking its path one name at a time from the root, checking the ownership and
 * mode of each folder before looking a name up in it. open_trusted_folder keeps the names still to
 * walk in a queue and holds the current folder as a descriptor, so a step already checked is not
 * looked up by path again. A symbolic link is read, and its target's names are put at the front of
 * the queue and walked under the same checks.
 */
#include "trusted_folder.h"

#include "kovplatform/platform_error.h"

#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovplatform::detail {
namespace {

// As many links as the kernel follows on one path.
constexpr int kMaxLinks = 40;

bool owned_by_us_or_root(const struct stat& info) { return info.st_uid == 0 || info.st_uid == geteuid(); }

[[noreturn]] void refuse(const std::string& what, const std::string& why) {
    throw PlatformError(kErrorAccessDenied, what + " refused: " + why);
}

// The names of the path in order; empty ones and "." are dropped.
void push_names(std::deque<std::string>& names, const std::string& path) {
    std::deque<std::string> found;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string name = path.substr(start, end - start);
        if (!name.empty() && name != ".")
            found.push_back(std::move(name));
        start = end + 1;
    }
    // They go in front of what is left: with "c" still to walk, a link to "x/y" makes the queue x,
    // y, c. A ".." stays in as a name, for the kernel to resolve from the folder actually reached.
    names.insert(names.begin(), found.begin(), found.end());
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// A folder names are looked up in: no one but this user and root may
// rename what it holds.
void check_folder(int folder, const std::string& where, const std::string& what) {
    struct stat info{};
    if (fstat(folder, &info) != 0)
        throw_errno(what);
    if (!owned_by_us_or_root(info))
        refuse(what, "its folder " + where + " belongs to user " + std::to_string(info.st_uid));
    // Mode 0775 is refused, while 1777 passes because of its sticky bit.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) && !(info.st_mode & S_ISVTX))
        refuse(what, "its folder " + where + " is writable by other users");
}

UniqueFd open_root(const std::string& what) {
    UniqueFd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid())
        throw_errno(what);
    return root;
}

// The target of the link name in folder, which must be ours or root's.
std::string link_target(int folder, const std::string& name, const std::string& where, const std::string& what) {
    struct stat info{};
    if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        throw_errno(what);
    if (!owned_by_us_or_root(info))
        refuse(what, "the link " + where + " belongs to user " + std::to_string(info.st_uid));
    char target[PATH_MAX];
    ssize_t length = readlinkat(folder, name.c_str(), target, sizeof target);
    if (length < 0)
        throw_errno(what);
    // readlinkat cuts a long target without an error, so a full buffer is taken as too long.
    if (static_cast<size_t>(length) >= sizeof target) {
        errno = ENAMETOOLONG;
        throw_errno(what);
    }
    return std::string(target, static_cast<size_t>(length));
}

}  // namespace

UniqueFd open_trusted_folder(const std::string& path, const std::string& what, bool create) {
    std::string absolute = path;
    if (absolute.empty() || absolute.front() != '/') {
        char working[PATH_MAX];
        if (!getcwd(working, sizeof working))
            throw_errno(what);
        absolute = joined(working, path);
    }
    std::deque<std::string> names;
    push_names(names, absolute);
    UniqueFd folder = open_root(what);
    std::string where = "/";
    int links = 0;
    while (!names.empty()) {
        const std::string name = names.front();
        names.pop_front();
        check_folder(folder.get(), where, what);
        UniqueFd next(openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // EEXIST is as good as success, since another process may have made the folder first. The
        // second open uses the same flags, so a link put there meanwhile is still not followed.
        if (!next.valid() && errno == ENOENT && create &&
            (mkdirat(folder.get(), name.c_str(), 0700) == 0 || errno == EEXIST))
            next = UniqueFd(openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.valid()) {
            folder = std::move(next);
            where = joined(where, name);
            continue;
        }
        struct stat info{};
        const int error = errno;
        // ENOTDIR comes for a plain file as well as for a link, so the entry itself is looked at.
        // The first error is kept because fstatat may overwrite errno.
        if ((error != ELOOP && error != ENOTDIR) ||
            fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(info.st_mode)) {
            errno = error;
            throw_errno(what);
        }
        // Ends link cycles: the 41st link fails.
        if (++links > kMaxLinks) {
            errno = ELOOP;
            throw_errno(what);
        }
        const std::string target = link_target(folder.get(), name, joined(where, name), what);
        push_names(names, target);
        // A relative target goes on from the folder that holds the link, so just an absolute one
        // starts again at the root.
        if (!target.empty() && target.front() == '/') {
            folder = open_root(what);
            where = "/";
        }
    }
    // An O_PATH descriptor can't list a folder. Opening "." through it gives a readable one for
    // the same folder without walking the path again.
    UniqueFd opened(openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.valid())
        throw_errno(what);
    return opened;
}

}  // namespace kovplatform::detail
