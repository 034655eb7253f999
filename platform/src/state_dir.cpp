#include "kovplatform/state_dir.h"

#include "kovplatform/platform_error.h"

#include <cstdlib>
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
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.local/state/tirnel";
}

// mkdir -p with mode 0700 for every folder it creates.
void make_dirs(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            throw_errno("mkdir " + part);
    }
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
    make_dirs(dir);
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
