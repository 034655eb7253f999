#include "damaged_files.h"

#include "kovplatform/damaged_files.h"

#include "kovplatform/platform_error.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace kovplatform::detail {
namespace {

// Enough for any history of damage; past it something keeps breaking the
// files, and nothing more is kept.
constexpr int kMaxDamagedCopies = 1000;

// The link (the file keeps its own name too) or the move that gives the
// file at path the name copy; neither replaces an existing name, nor
// follows one. 0, or the error.
int give_name(const std::string& path, const std::string& copy, bool move) {
    const int done = move ? renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, copy.c_str(), RENAME_NOREPLACE)
                          : linkat(AT_FDCWD, path.c_str(), AT_FDCWD, copy.c_str(), 0);
    return done == 0 ? 0 : errno;
}

// The first free name of "<path>.broken", "<path>.broken-2", ... given to
// the file; empty when a move is not what the file system does.
std::string second_name(const std::string& path, bool move) {
    for (int n = 1; n <= kMaxDamagedCopies; ++n) {
        std::string copy = path + ".broken";
        if (n > 1)
            copy += "-" + std::to_string(n);
        const int error = give_name(path, copy, move);
        if (error == 0)
            return copy;
        if (move && error == EINVAL)
            return {};
        if (error != EEXIST) {
            errno = error;
            throw_errno((move ? "rename " : "link ") + path + " to " + copy);
        }
    }
    throw PlatformError(kErrorFail, "no free name to keep the damaged file " + path + " under (" + path +
                                        ".broken-" + std::to_string(kMaxDamagedCopies) + " is taken)");
}

}  // namespace

std::string keep_damaged_copy(const std::string& path) {
    return second_name(path, false);
}

std::string move_damaged_aside(const std::string& path) {
    // A move takes what a link cannot (a folder in the file's place).
    if (std::string moved = second_name(path, true); !moved.empty())
        return moved;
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
