#pragma once
// The state folder of a fuzzer's run: the one the run names in
// TIRNEL_STATE_DIR, else a new one of its own under TMPDIR.
#include <cstdlib>
#include <string>

#include "kovplatform/state_dir.h"

inline void fuzz_state_dir(const char* name) {
    const char* given = std::getenv("TIRNEL_STATE_DIR");
    if (given && given[0])
        return;
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    if (mkdtemp(folder.data()))
        kovplatform::set_state_dir(folder.c_str());
}
