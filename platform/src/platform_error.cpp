/*
 * Turns the errno of a failed call into a thrown PlatformError, with codes of their own for a
 * missing file, refused access and exhausted memory.
 */
#include "kovplatform/platform_error.h"

#include <cerrno>
#include <cstring>

namespace kovplatform {

[[noreturn]] void throw_errno(const std::string& operation) {
    // Saved first, as building the message may change errno.
    int err = errno;
    uint32_t code = err == ENOENT ? kErrorNotFound
                  : err == EACCES || err == EPERM ? kErrorAccessDenied
                  : err == ENOMEM ? kErrorOutOfMemory
                  : 0x80070000u | (static_cast<uint32_t>(err) & 0xFFFFu);
    throw PlatformError(code, operation + ": " + std::strerror(err));
}

}  // namespace kovplatform
