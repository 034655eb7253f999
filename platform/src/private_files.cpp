#include "private_files.h"

#include "kovplatform/platform_error.h"
#include "unique_fd.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace kovplatform {

int open_private_file(const std::string& path, int extra_flags) {
    // O_TRUNC waits for the checks: a file reached through a second link is
    // left as it is.
    const bool truncate = (extra_flags & O_TRUNC) != 0;
    // A folder inside the state directory is taken as it is, never through a
    // link planted in its place.
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int nofollow = detail::inside_checked_state_dir(folder) ? O_NOFOLLOW : 0;
    detail::UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow));
    if (!dir.valid())
        return -1;
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    detail::UniqueFd fd(
        openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (extra_flags & ~O_TRUNC), 0600));
    if (!fd.valid())
        return -1;
    struct stat info{};
    if (fstat(fd.get(), &info) != 0)
        return -1;
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    if (info.st_nlink > 1) {  // a link planted to another file
        errno = EMLINK;
        return -1;
    }
    if ((info.st_mode & 07777) != 0600 && fchmod(fd.get(), 0600) != 0)
        return -1;
    if (truncate && ftruncate(fd.get(), 0) != 0)
        return -1;
    return fd.release();
}

FILE* fopen_private(const std::string& path, const char* mode) {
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
    if (!file) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}

FILE* fopen_private_read(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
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

bool replace_private_file(const std::string& path, std::string_view bytes) noexcept {
    try {
        detail::write_private_file(path, std::string(bytes));
        return true;
    } catch (const PlatformError&) {
        if (errno == 0)
            errno = EIO;
        return false;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
}

}  // namespace kovplatform

namespace kovplatform::detail {

std::string write_private_temporary(const std::string& path, const std::string& bytes) {
    static unsigned counter = 0;
    std::string temp = path + ".tmp-" + std::to_string(getpid()) + "-" +
                       std::to_string(__atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED));
    UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid())
        throw_errno("create " + temp);
    try {
        if (fchmod(fd.get(), 0600) != 0)
            throw_errno("chmod " + temp);
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw_errno("write " + temp);
            done += static_cast<size_t>(n);
        }
        if (fsync(fd.get()) != 0)
            throw_errno("fsync " + temp);
        if (fd.close() != 0)
            throw_errno("close " + temp);
    } catch (...) {
        unlink(temp.c_str());
        throw;
    }
    return temp;
}

namespace {

void fsync_folder(const std::string& path) {
    std::string folder = path.substr(0, path.rfind('/'));
    UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid())
        fsync(fd.get());
}

}  // namespace

bool read_private_file(const std::string& path, size_t limit, std::string& out) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
        if (errno == ENOENT)
            return false;
        throw_errno("open " + path);
    }
    struct stat info{};
    if (fstat(fd.get(), &info) != 0)
        throw_errno("stat " + path);
    if (!S_ISREG(info.st_mode) || static_cast<size_t>(info.st_size) > limit)
        throw PlatformError(kErrorFail, path + " is not a regular file of at most " + std::to_string(limit) + " bytes");
    out.assign(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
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

void write_private_file(const std::string& path, const std::string& bytes) {
    commit_private_file(write_private_temporary(path, bytes), path);
}

void commit_private_file(const std::string& temp, const std::string& path) {
    if (rename(temp.c_str(), path.c_str()) != 0) {
        int error = errno;
        unlink(temp.c_str());
        errno = error;
        throw_errno("rename " + temp);
    }
    fsync_folder(path);
}

bool create_private_file(const std::string& path, const std::string& bytes) {
    std::string temp = write_private_temporary(path, bytes);
    int linked = link(temp.c_str(), path.c_str());
    int error = errno;
    unlink(temp.c_str());
    if (linked != 0 && error != EEXIST) {
        errno = error;
        throw_errno("link " + path);
    }
    fsync_folder(path);
    return linked == 0;
}

void make_private_folder(const std::string& path) {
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
        if (lstat((folder + "/" + name).c_str(), &info) == 0 && S_ISREG(info.st_mode))
            names.push_back(std::move(name));
    }
    return names;
}

}  // namespace kovplatform::detail
