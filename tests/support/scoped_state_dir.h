#pragma once
// A fresh state directory for the length of a scope: the client's settings,
// logs and files land there, and the local folder is looked up again on
// entry and on exit. Removed with everything in it, also when the test fails.
#include <string>

#include "kov_paths.h"
#include "kovplatform/state_dir.h"
#include "test_support.h"

namespace kovtest {

class ScopedStateDir {
public:
    ScopedStateDir() {
        kovplatform::set_state_dir(dir_.path());
        kov_reset_local_folder_path();
    }
    ~ScopedStateDir() {
        kovplatform::set_state_dir("");  // back to the test process's own
        kov_reset_local_folder_path();
    }
    ScopedStateDir(const ScopedStateDir&) = delete;
    ScopedStateDir& operator=(const ScopedStateDir&) = delete;

    const std::string& path() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    TempDir dir_;
};

}  // namespace kovtest
