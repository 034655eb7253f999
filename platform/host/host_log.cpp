/*
 * Appends time-stamped lines to a log file in the state directory, set aside under another name at
 * construction once large; a failed setup leaves fd_ at -1, which turns later writes into no-ops.
 */
#include "host_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "kovplatform/private_files.h"
#include "kovplatform/printable_text.h"

namespace {

constexpr off_t kMaxLogBytes = 1 << 20;

}  // namespace

HostLog::HostLog(const std::string& state_dir) {
    const std::string folder = state_dir + "/DiagOutputDir";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return;
    const std::string path = folder + "/tirnel-host.log";
    struct stat info{};
    // Size is checked only here, so a long run can pass the limit; rename replaces an earlier
    // ".old".
    if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > kMaxLogBytes)
        rename(path.c_str(), (path + ".old").c_str());
    fd_ = kovplatform::open_private_file(path, O_APPEND);
}

HostLog::~HostLog() {
    if (fd_ >= 0)
        close(fd_);
}

void HostLog::write(std::string_view text) {
    if (fd_ < 0)
        return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03ld ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  now.tv_nsec / 1000000);
    std::string line = stamp + kovplatform::printable_text(text) + "\n";
    // One write call per line, under the lock, keeps lines from several threads whole.
    std::lock_guard guard(lock_);
    ssize_t ignored = ::write(fd_, line.data(), line.size());
    (void)ignored;
}
