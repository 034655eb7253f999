/*
 * Opens, reads, replaces and creates files that belong to this user alone, with mode 0600. Opening
 * goes through the folder first: open_folder yields a descriptor, and open_own opens the name
 * inside it and has a file of another user moved aside. Replacing and creating go another way: the
 * bytes are written and synced to a temporary file beside the target, which is then renamed over
 * it or linked to it. The functions that return -1, false or a null stream report through errno,
 * the others throw PlatformError, so errno is saved around cleanup calls.
 */
#include "private_files.h"

#include "kovplatform/platform_error.h"
#include "kovplatform/platform_notices.h"
#include "unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace kovplatform {

namespace {

struct FolderAndName {
    std::string folder, name;
};

// "/a/b" gives "/a" and "b", "/b" gives "/" and "b", and a bare "b" gives "." and "b".
FolderAndName split_path(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Opens the folder of a private file: inside the state directory never
// through a link planted in a folder's place.
detail::UniqueFd open_folder(const std::string& folder) {
    // Outside the state directory the folder itself may be a link, which is followed.
    const int nofollow = detail::inside_checked_state_dir(folder) ? O_NOFOLLOW : 0;
    return detail::UniqueFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow));
}

// Opens name in the folder with the flags; a file there that another user
// owns is moved aside first (also when this user may not open it at all).
detail::UniqueFd open_own(int folder, const std::string& name, const std::string& path, int flags) {
    // Opened relative to the folder's descriptor, so that this open, the rename and the second
    // open act on the same folder even if its path changes meanwhile.
    detail::UniqueFd fd(openat(folder, name.c_str(), flags, 0600));
    struct stat info{};
    if (fd.valid()) {
        if (fstat(fd.get(), &info) != 0)
            return detail::UniqueFd();
    } else {
        // This user may not even open another user's file.
        const int error = errno;
        // EACCES is the one error that can hide another user's file. Others, such as ENOENT, go
        // back to the caller unchanged, with errno restored because fstatat may have overwritten
        // it.
        if (error != EACCES || fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            errno = error;
            return fd;
        }
    }
    // This user's own file and a link stay where they are; if the open had failed, the caller gets
    // an invalid descriptor and EACCES.
    if (info.st_uid == geteuid() || S_ISLNK(info.st_mode)) {
        if (!fd.valid())
            errno = EACCES;
        return fd;
    }
    fd.close();
    if (!detail::move_foreign_aside(folder, name, path, info.st_uid))
        return detail::UniqueFd();
    if (flags & O_CREAT)
        flags |= O_EXCL;  // a fresh file of ours, nothing planted in between
    // A reader passes no O_CREAT, so once the foreign file is moved this normally fails with
    // ENOENT and the file counts as missing.
    return detail::UniqueFd(openat(folder, name.c_str(), flags, 0600));
}

}  // namespace

int open_private_file(const std::string& path, int extra_flags) {
    const FolderAndName where = split_path(path);
    detail::UniqueFd dir = open_folder(where.folder);
    if (!dir.valid())
        return -1;
    return open_private_file_at(dir.get(), where.name, path, extra_flags);
}

// Returns a descriptor that the caller must close, or -1 with errno set. The file is looked up by
// name in the folder; path serves only for the notice about a foreign file.
int open_private_file_at(int folder, const std::string& name, const std::string& path, int extra_flags) {
    // O_TRUNC waits for the checks: a file reached through a second link is
    // left as it is.
    const bool truncate = (extra_flags & O_TRUNC) != 0;
    detail::UniqueFd fd = open_own(folder, name, path,
                                   O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (extra_flags & ~O_TRUNC));
    if (!fd.valid())
        return -1;
    struct stat info{};
    if (fstat(fd.get(), &info) != 0)
        return -1;
    // An existing name may be a device or a pipe, for which truncation and private storage make no
    // sense.
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    if (info.st_nlink > 1) {  // a link planted to another file
        errno = EMLINK;
        return -1;
    }
    // The mode given to openat applies only to a new file and is narrowed by the umask, so an
    // existing file with 0644 is brought to 0600 here.
    if ((info.st_mode & 07777) != 0600 && fchmod(fd.get(), 0600) != 0)
        return -1;
    if (truncate && ftruncate(fd.get(), 0) != 0)
        return -1;
    return fd.release();
}

FILE* fopen_private(const std::string& path, const char* mode) {
    // A null mode becomes empty and is refused with EINVAL like an unknown one.
    std::string_view m = mode ? mode : "";
    int flags;
    if (m == "w" || m == "wb")
        flags = O_TRUNC;
    else if (m == "a" || m == "ab")
        flags = O_APPEND;
    else {
        errno = EINVAL;
        return nullptr;
    }
    int fd = open_private_file(path, flags);
    if (fd < 0)
        return nullptr;
    FILE* file = fdopen(fd, m.front() == 'w' ? "w" : "a");
    // A successful fdopen takes over the descriptor, and fclose then closes it. After a failure it
    // is still ours to close, and close must not replace the errno the caller reads.
    if (!file) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}

FILE* fopen_private_read(const std::string& path) {
    const FolderAndName where = split_path(path);
    detail::UniqueFd dir = open_folder(where.folder);
    if (!dir.valid())
        return nullptr;
    int fd = open_own(dir.get(), where.name, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW).release();
    if (fd < 0)
        return nullptr;
    FILE* file = fdopen(fd, "r");
    if (!file) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}

// Turns the exceptions of write_private_file into false with errno. The bytes are copied inside
// the try, so that running out of memory there is reported too.
bool replace_private_file(const std::string& path, std::string_view bytes) noexcept {
    try {
        detail::write_private_file(path, std::string(bytes));
        return true;
    } catch (const PlatformError&) {
        // A false result must not come with an errno of 0, which would read as success.
        if (errno == 0)
            errno = EIO;
        return false;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
}

// False means that the file or its folder is missing, and out is then left alone; other failures
// throw.
bool read_private_file(const std::string& path, size_t limit, std::string& out) {
    const FolderAndName where = split_path(path);
    detail::UniqueFd dir = open_folder(where.folder);
    detail::UniqueFd fd =
        dir.valid() ? open_own(dir.get(), where.name, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : detail::UniqueFd();
    if (!fd.valid()) {
        if (errno == ENOENT)
            return false;
        throw_errno("open " + path);
    }
    struct stat info{};
    if (fstat(fd.get(), &info) != 0)
        throw_errno("stat " + path);
    // Checked before out is sized, so that a huge file cannot force a huge allocation.
    if (!S_ISREG(info.st_mode) || static_cast<size_t>(info.st_size) > limit)
        throw PlatformError(kErrorFail, path + " is not a regular file of at most " + std::to_string(limit) + " bytes");
    out.assign(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    // The size from fstat bounds the loop: bytes appended later are not read, and if 100 were
    // announced but the file ends after 60, out is cut to 60.
    while (done < out.size()) {
        ssize_t n = read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw_errno("read " + path);
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return true;
}

}  // namespace kovplatform

namespace kovplatform::detail {

// For "/s/a" in process 42 the first name is "/s/a.tmp-42-1". The process id and the atomic
// counter keep callers apart, and O_EXCL refuses a name that already exists. Lying beside path
// keeps the later rename or link within one folder.
std::string write_private_temporary(const std::string& path, const std::string& bytes) {
    static unsigned counter = 0;
    std::string temp = path + ".tmp-" + std::to_string(getpid()) + "-" +
                       std::to_string(__atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED));
    UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid())
        throw_errno("create " + temp);
    try {
        // The umask may have removed bits from the mode passed to open.
        if (fchmod(fd.get(), 0600) != 0)
            throw_errno("chmod " + temp);
        size_t done = 0;
        // A write may take only part of the bytes, so the loop goes on from what was accepted; an
        // interrupted call is repeated.
        while (done < bytes.size()) {
            ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw_errno("write " + temp);
            done += static_cast<size_t>(n);
        }
        // Synced before the file gets its final name; otherwise a crash could leave that name on
        // incomplete contents.
        if (fsync(fd.get()) != 0)
            throw_errno("fsync " + temp);
        // Closed by hand, since a destructor could not report a late write error.
        if (fd.close() != 0)
            throw_errno("close " + temp);
    } catch (...) {
        unlink(temp.c_str());
        throw;
    }
    return temp;
}

namespace {

// Makes the new directory entry durable. Failures are ignored, as the file is already in place by
// then.
void fsync_folder(const std::string& path) {
    std::string folder = path.substr(0, path.rfind('/'));
    UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid())
        fsync(fd.get());
}

}  // namespace

bool move_foreign_aside(int folder, const std::string& name, const std::string& path, unsigned owner) {
    const std::string base = name + ".foreign-" + std::to_string(owner);
    for (int n = 0; n < 100; ++n) {
        const std::string aside = n == 0 ? base : base + "-" + std::to_string(n);
        // RENAME_NOREPLACE keeps a file moved aside earlier: if "a.foreign-1000" is taken,
        // "a.foreign-1000-1" is tried, up to "-99". An error other than EEXIST ends the search.
        if (renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) == 0) {
            platform_notice(path + " belonged to user " + std::to_string(owner) + ", not to this user (" +
                            std::to_string(geteuid()) + "); moved aside as " + aside);
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    // Kept for the caller, as the notice may change errno.
    const int error = errno;
    platform_notice(path + " belongs to user " + std::to_string(owner) + " and could not be moved aside: " +
                    std::strerror(error));
    errno = error;
    return false;
}

void write_private_file(const std::string& path, const std::string& bytes) {
    commit_private_file(write_private_temporary(path, bytes), path);
}

void commit_private_file(const std::string& temp, const std::string& path) {
    if (rename(temp.c_str(), path.c_str()) != 0) {
        int error = errno;
        unlink(temp.c_str());
        // throw_errno reads errno, which unlink may have overwritten.
        errno = error;
        throw_errno("rename " + temp);
    }
    fsync_folder(path);
}

bool create_private_file(const std::string& path, const std::string& bytes) {
    std::string temp = write_private_temporary(path, bytes);
    // Unlike rename, link fails with EEXIST when path exists, so of two racing callers one creates
    // the file and the other gets false with the winner's contents untouched.
    int linked = link(temp.c_str(), path.c_str());
    int error = errno;
    // Dropping the temporary name also brings the link count back to 1, which open_private_file_at
    // demands.
    unlink(temp.c_str());
    if (linked != 0 && error != EEXIST) {
        errno = error;
        throw_errno("link " + path);
    }
    fsync_folder(path);
    return linked == 0;
}

void make_private_folder(const std::string& path) {
    // "/a/b" creates "/a" at pos 2 and "/a/b" at pos 4; starting at 1 skips the root. A folder
    // that exists keeps its mode.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            throw_errno("mkdir " + part);
    }
}

std::vector<std::string> list_files(const std::string& folder) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) {
        if (errno == ENOENT)
            return names;
        throw_errno("open folder " + folder);
    }
    while (dirent* entry = readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat info{};
        // lstat does not follow links, so a link to a regular file is left out, as is an entry
        // that vanished since readdir. The names come in the folder's own order, unsorted.
        if (lstat((folder + "/" + name).c_str(), &info) == 0 && S_ISREG(info.st_mode))
            names.push_back(std::move(name));
    }
    return names;
}

}  // namespace kovplatform::detail
