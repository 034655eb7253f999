/*
 * Resolves the evaluator's path to a real one and, when the effective user is root, examines the
 * owner and write bits of that file and then of its folder. The first fault found becomes the
 * returned text, and an empty text lets the run go on. The resolved path is handed back even when
 * a fault follows, but not when resolving itself fails.
 */
#include "pac_evaluator_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kovplatform::detail {
namespace {

// What is wrong with a file or folder root would run from ("it", "its
// folder /x"); empty when nothing is.
std::string ownership_fault(const std::string& path, const std::string& what) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return what + " cannot be examined: " + std::strerror(errno);
    if (info.st_uid != 0)
        return what + " is owned by user " + std::to_string(info.st_uid) + ", not root";
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return what + " is writable by its group or others";
    return {};
}

}  // namespace

std::string check_pac_evaluator_trust(const std::string& program, std::string* resolved) {
    char real[PATH_MAX];
    if (!realpath(program.c_str(), real))
        return "the evaluator " + program + " cannot be resolved: " + std::strerror(errno);
    *resolved = real;
    if (geteuid() != 0)
        return {};
    std::string fault = ownership_fault(*resolved, "it");
    if (fault.empty()) {
        const size_t slash = resolved->rfind('/');
        // For "/tool" the slash is at 0 and substr would give an empty path, so the root folder is
        // named outright.
        const std::string folder = slash == 0 ? std::string("/") : resolved->substr(0, slash);
        fault = ownership_fault(folder, "its folder " + folder);
    }
    return fault.empty() ? fault : "the evaluator " + *resolved + " is not run as root: " + fault;
}

}  // namespace kovplatform::detail
