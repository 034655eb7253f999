#include "kov_log_rotation.h"

#include <cstdio>
#include <sys/stat.h>

#include "kov_log.h"
#include "kov_paths.h"
#include "kovplatform/state_dir.h"

std::string kov_log_folder_path() {
    return kovplatform::native_path(kov_get_local_folder_path() + "\\DiagOutputDir");
}

std::string kov_log_file_path() {
    return kov_log_folder_path() + "/KovQvS.log";
}

std::string kov_log_old_file_path() {
    return kov_log_folder_path() + "/KovQvS.log.old";
}

int kov_log_rotate_file() {
    try {
        kov_log_lock_guard lock;
        std::string path = kov_log_file_path();
        struct stat info {};
        if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            return 0;
        if (static_cast<uint64_t>(info.st_size) < KOV_LOG_ROTATE_SIZE)
            return 0;
        // rename() replaces an existing old generation in one step.
        std::rename(path.c_str(), kov_log_old_file_path().c_str());
    } catch (...) {
        // Silent by design: the caller opens and appends to the log anyway,
        // and the next open tries again.
    }
    return 0;
}
