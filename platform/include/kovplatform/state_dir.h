#pragma once
// The client's one state directory: it stands in for the app package's local
// folder. Chosen by --state-dir (set_state_dir), else TIRNEL_STATE_DIR, else
// /var/lib/tirnel for root and $XDG_STATE_HOME/tirnel (or
// ~/.local/state/tirnel) for other users; with neither HOME nor
// XDG_STATE_HOME there is no default. Created with mode 0700 on first use; an
// existing one must belong to this user and is set to 0700. It is reached
// only through folders no other user can change (each belongs to this user
// or root and is writable by no one else unless sticky, as /tmp is), and
// through links of this user or root only: a folder of another user on the
// way could have the path lead to a folder of theirs between the check and
// its use.
#include <string>
#include <string_view>
#include <utility>

namespace kovplatform {

// Overrides the state directory for this process (empty: back to the default).
void set_state_dir(const std::string& path);

// The state directory, created when missing. Throws PlatformError when it
// cannot be created, belongs to another user, or there is no default.
std::string state_dir();

// The state directory when it exists already, checked as state_dir() checks
// it; never created. For a reader of what the client wrote, to whom a
// missing directory means a wrong path. Throws PlatformError ("state
// directory DIR does not exist") when it is missing, and as state_dir() does.
std::string existing_state_dir();

// The state directory held open, for a caller that works from the folder
// itself (*at() calls, a unix socket through /proc/self/fd/N/...) rather
// than through its path again. The descriptor (O_RDONLY | O_DIRECTORY) is
// closed when the handle goes.
class StateDirHandle {
public:
    StateDirHandle(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~StateDirHandle();
    StateDirHandle(const StateDirHandle&) = delete;
    StateDirHandle& operator=(const StateDirHandle&) = delete;
    StateDirHandle(StateDirHandle&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }
    StateDirHandle& operator=(StateDirHandle&& other) noexcept;

    const std::string& path() const { return path_; }
    int fd() const { return fd_; }

private:
    std::string path_;
    int fd_;
};

// state_dir() and existing_state_dir(), opened once and checked through the
// descriptor they hand over.
StateDirHandle open_state_dir();
StateDirHandle open_existing_state_dir();

// Maps a path written with '\' separators to '/' separators. File names keep
// every other character as it is.
std::string native_path(std::string_view path);

// The state directory joined with a relative path written with either kind of
// separator; the result never leaves the state directory: an absolute path or
// one with a ".." component is refused (empty result).
std::string state_path(std::string_view relative);

}  // namespace kovplatform
