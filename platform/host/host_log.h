#pragma once
// The host's log file: the channel's diagnostic messages (the plug-in's
// trace lines among them), time-stamped, in "DiagOutputDir/tirnel-host.log"
// of the state directory (0600, never through a symbolic link), beside the
// plug-in's own log. A file over 1 MiB at the start is kept as
// "tirnel-host.log.old" and a new one begun. When the file cannot be opened
// the messages are dropped: they are for diagnosis, not for the user.
#include <mutex>
#include <string>
#include <string_view>

class HostLog {
public:
    explicit HostLog(const std::string& state_dir);
    ~HostLog();
    HostLog(const HostLog&) = delete;
    HostLog& operator=(const HostLog&) = delete;

    // One line; control characters are escaped.
    void write(std::string_view text);

private:
    std::mutex lock_;
    int fd_ = -1;
};
