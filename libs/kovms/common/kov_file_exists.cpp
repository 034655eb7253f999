/*
 * Asks stat about the path, so a folder counts as existing and an unreachable path as absent.
 */
#include "kov_file_exists.h"

#include <sys/stat.h>

#include "kov_log.h"

bool kov_file_exists(const char* path) {
    if (!path) {
        KOV_ERROR("Incorrect parameter. pcszFileFullPath is NULL.\n");
        return false;
    }
    struct stat info;
    if (stat(path, &info) == 0) {
        KOV_DEBUG("File %s exists.\n", path);
        return true;
    }
    KOV_DEBUG("File %s does not exist.\n", path);
    return false;
}
