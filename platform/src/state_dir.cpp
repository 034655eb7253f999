#include "kovplatform/state_dir.h"

#include "kovplatform/platform_error.h"
#include "private_files.h"
#include "unique_fd.h"

#include <cstdlib>
#include <fcntl.h>
#include <mutex>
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

// The folder must belong to this user; it is set to mode 0700.
void check_private_folder(const std::string& dir) {
    detail::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        throw_errno("state directory " + dir);
    struct stat info{};
    if (fstat(fd.get(), &info) != 0)
        throw_errno("state directory " + dir);
    if (info.st_uid != geteuid())
        throw PlatformError(kErrorAccessDenied, "state directory " + dir + " refused: it belongs to user " +
                                                    std::to_string(info.st_uid) + ", not to this user (" +
                                                    std::to_string(geteuid()) + ")");
    if ((info.st_mode & 07777) != 0700 && fchmod(fd.get(), 0700) != 0)
        throw_errno("state directory " + dir + " refused: cannot set its mode to 0700");
}

}  // namespace

void set_state_dir(const std::string& path) {
    Override& o = override_state();
    std::lock_guard lock(o.lock);
    o.path = path;
}

std::string state_dir() {
    std::string dir;
    {
        Override& o = override_state();
        std::lock_guard lock(o.lock);
        dir = o.path.empty() ? default_state_dir() : o.path;
    }
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    detail::make_private_folder(dir);
    check_private_folder(dir);
    return dir;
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
