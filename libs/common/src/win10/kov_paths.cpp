/*
 * Caches the state directory behind a mutex and builds full paths from it. The path functions get
 * the folder through kov_get_local_folder_path, which returns a copy, so the lock is held only for
 * the lookup and not while a path is joined.
 */
#include "kov_paths.h"

#include <cstring>
#include <mutex>

#include "kov_log.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/state_dir.h"

namespace {
// The folder outlives every static object: objects destroyed at exit (the
// plug-in kept in the app properties) still log on their way out.
struct FolderCache {
    std::mutex lock;
    std::string folder;
};
// Allocated once and deliberately never deleted, so no static destructor can end the mutex or the
// string while exit code still asks for paths.
FolderCache& cache() {
    static FolderCache* instance = new FolderCache;
    return *instance;
}
}  // namespace

std::string kov_get_local_folder_path() {
    FolderCache& c = cache();
    std::lock_guard lock(c.lock);
    // An empty string means not read yet. If state_dir throws, the folder stays empty and the next
    // call tries again.
    if (c.folder.empty())
        c.folder = kovplatform::state_dir();
    return c.folder;
}

void kov_reset_local_folder_path() {
    FolderCache& c = cache();
    std::lock_guard lock(c.lock);
    c.folder.clear();
}

std::string kov_full_path(const char* name) {
    std::string folder = kov_get_local_folder_path();
    if (!name)
        return folder;
    return kovplatform::native_path(folder + "\\" + name);
}

int kov_get_full_path(const char* name, int /*reserved*/, char* out, size_t out_size) {
    if (!out || out_size == 0)
        return 0;
    out[0] = '\0';
    std::string path;
    try {
        path = kov_full_path(name);
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot get the local folder, error 0x%X: %s\n", error.code(), error.what());
        return 0;
    }
    // Equality fails too because the NUL needs a byte: a 260-byte buffer takes at most 259
    // characters.
    if (path.size() >= out_size) {
        KOV_ERROR("full path of %s needs %zu bytes, buffer has %zu\n", name ? name : "(folder)",
                  path.size() + 1, out_size);
        return 0;
    }
    std::memcpy(out, path.c_str(), path.size() + 1);
    KOV_DEBUG("full path is %s\n", out);
    return 1;
}
