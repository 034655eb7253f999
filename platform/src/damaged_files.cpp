#include "damaged_files.h"

#include "kovplatform/damaged_files.h"

#include "kovplatform/platform_error.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kovplatform::detail {
namespace {

// Enough for any history of damage; past it something keeps breaking the
// files, and nothing more is kept.
constexpr int kMaxDamagedCopies = 1000;

}  // namespace

std::string keep_damaged_copy(const std::string& path) {
    for (int n = 1; n <= kMaxDamagedCopies; ++n) {
        std::string copy = path + ".broken";
        if (n > 1)
            copy += "-" + std::to_string(n);
        // A link never replaces an existing name, and never follows one.
        if (linkat(AT_FDCWD, path.c_str(), AT_FDCWD, copy.c_str(), 0) == 0)
            return copy;
        if (errno != EEXIST)
            throw_errno("link " + copy);
    }
    throw PlatformError(kErrorFail, "no free name to keep the damaged file " + path + " under (" + path +
                                        ".broken-" + std::to_string(kMaxDamagedCopies) + " is taken)");
}

std::string move_damaged_aside(const std::string& path) {
    std::string copy = keep_damaged_copy(path);
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        throw_errno("unlink " + path);
    return copy;
}

}  // namespace kovplatform::detail

namespace kovplatform {

std::string keep_damaged_file_aside(const std::string& path) {
    return detail::move_damaged_aside(path);
}

}  // namespace kovplatform
