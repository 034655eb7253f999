#pragma once
// The names a damaged state file's copy is kept under ("F.broken",
// "F.broken-2" ... "F.broken-1000"), for a test that takes them all.
#include <string>

#include "test_support.h"

namespace kovtest {

inline constexpr int kDamagedCopyNames = 1000;

// Every name a copy of the file at path could take, each held by a file of
// its own; the last one's name.
inline std::string take_every_damaged_copy_name(const std::string& path) {
    std::string name;
    for (int n = 1; n <= kDamagedCopyNames; ++n) {
        name = path + ".broken" + (n > 1 ? "-" + std::to_string(n) : std::string());
        write_file(name, "an earlier damage " + std::to_string(n));
    }
    return name;
}

}  // namespace kovtest
