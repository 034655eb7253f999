#include "kovplatform/state_dir.h"

#include "kovplatform/platform_error.h"
#include "private_files.h"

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
