#include "kov_paths.h"

#include <mutex>

#include "kovplatform/state_dir.h"

namespace {
std::mutex g_folder_lock;
std::string g_folder;
}  // namespace

std::string kov_get_local_folder_path() {
    std::lock_guard lock(g_folder_lock);
    if (g_folder.empty())
        g_folder = kovplatform::state_dir();
    return g_folder;
}

std::string kov_full_path(const char* name) {
    std::string folder = kov_get_local_folder_path();
    if (!name)
        return folder;
    return kovplatform::native_path(folder + "\\" + name);
}
