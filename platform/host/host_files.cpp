#include "host_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kovplatform/platform_error.h"
#include "kovplatform/state_dir.h"

StateDirCheck check_state_dir() {
    StateDirCheck check;
    try {
        check.path = kovplatform::state_dir();
    } catch (const kovplatform::PlatformError& error) {
        // The layer names the folder itself; the caller names it once.
        std::string reason = error.what();
        static constexpr std::string_view kPrefix = "state directory ";
        if (size_t colon = reason.find(": "); reason.compare(0, kPrefix.size(), kPrefix) == 0 && colon != std::string::npos)
            reason.erase(0, colon + 2);
        check.reason = reason;
        return check;
    }
    struct stat info{};
    if (stat(check.path.c_str(), &info) != 0) {
        check.reason = std::string("cannot reach it: ") + std::strerror(errno);
    } else if (!S_ISDIR(info.st_mode)) {
        check.reason = "it is not a directory";
    } else {
        // A file made and removed again: the one test that holds for root
        // and for read-only file systems alike.
        std::string probe = check.path + "/.tirnel-host-XXXXXX";
        int fd = mkstemp(probe.data());
        if (fd < 0) {
            check.reason = std::string("cannot write in it: ") + std::strerror(errno);
        } else {
            close(fd);
            unlink(probe.c_str());
        }
    }
    return check;
}
