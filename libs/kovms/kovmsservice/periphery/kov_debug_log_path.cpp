/*
 * Decides whether a path names a regular file below the log folder by resolving both to canonical
 * form and comparing them as text. The folder must be followed by '/': with folder /a/log, the
 * path /a/log/x passes and /a/log2/x is refused.
 */
#include "periphery/kov_debug_log_path.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "kov_log.h"
#include "kov_log_rotation.h"
#include "kovplatform/printable_text.h"

namespace {

// realpath allocates its result with malloc when given no buffer, so free has to release it.
struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

// The canonical form of a path (links and ".." resolved); empty when it does
// not resolve.
std::string canonical(const std::string& path) {
    std::unique_ptr<char, FreeDeleter> real(::realpath(path.c_str(), nullptr));
    return real ? std::string(real.get()) : std::string();
}

}  // namespace

bool kov_debug_log_path_confined(const char* path, std::string& resolved) {
    resolved.clear();
    if (!path || !path[0] || std::string(path).size() >= PATH_MAX)
        return false;
    std::string native(path);
    for (char& c : native)
        if (c == '\\')
            c = '/';
    std::string folder;
    try {
        folder = canonical(kov_log_folder_path());
    } catch (const std::exception&) {
        // An empty folder makes the check below refuse the path.
        folder.clear();
    }
    const std::string real = canonical(native);
    struct stat info {};
    if (folder.empty() || real.size() <= folder.size() + 1 || real.compare(0, folder.size(), folder) != 0 ||
        real[folder.size()] != '/' || ::stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        KOV_ERROR("Debug log path %s is refused: not a file of the log folder\n",
                  kovplatform::printable_text(path).c_str());
        return false;
    }
    resolved = real;
    return true;
}
