#include "host_status_query.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "host_files.h"
#include "host_lines.h"
#include "host_status_socket.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/printable_text.h"
#include "kovplatform/state_dir.h"

namespace {

// How long a running host may take to answer; it answers from its control
// thread at once, so this is a safety net against a host that hangs.
constexpr int kAnswerWaitMs = 10000;
constexpr size_t kLineLimit = 4096;

int tell(int status, const std::string& line) {
    say_printable_line(kovplatform::printable_text(line));
    return status;
}

// A descriptor closed on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Whether a host holds the lock of the state directory (dir_fd): the lock
// is tried and, when it can be taken, let go at once. reason set when it
// cannot be told.
bool host_holds_lock(int dir_fd, std::string& reason) {
    Descriptor lock(openat(dir_fd, kStateDirLockName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (lock.get() < 0) {
        if (errno != ENOENT)
            reason = std::string("cannot open ") + kStateDirLockName + ": " + std::strerror(errno);
        return false;  // no host ever ran here
    }
    if (flock(lock.get(), LOCK_SH | LOCK_NB) == 0)
        return false;  // closing the descriptor lets go of it
    const int error = errno;
    if (error != EWOULDBLOCK)
        reason = std::string("cannot try the lock ") + kStateDirLockName + ": " + std::strerror(error);
    return error == EWOULDBLOCK;
}

// The line the host answers; empty with reason set when none came.
std::string ask(int dir_fd, std::string& reason) {
    sockaddr_un address{};
    status_socket_address(dir_fd, address);
    Descriptor socket_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket_fd.get() < 0 || connect(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        reason = std::string("cannot reach the host: ") + std::strerror(errno);
        return {};
    }
    std::string line;
    char buffer[512];
    for (;;) {
        pollfd wait{socket_fd.get(), POLLIN, 0};
        int ready = poll(&wait, 1, kAnswerWaitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            reason = ready == 0 ? "the host did not answer within " + std::to_string(kAnswerWaitMs / 1000) + " s"
                                : std::string("waiting for the host failed: ") + std::strerror(errno);
            return {};
        }
        ssize_t got = read(socket_fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        line.append(buffer, static_cast<size_t>(got));
        if (line.size() > kLineLimit) {
            reason = "the host's answer is too long";
            return {};
        }
    }
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) {
        reason = "the host ended without answering";
        return {};
    }
    line.pop_back();
    return line;
}

}  // namespace

int query_host_status(const HostOptions& options) {
    if (!options.state_dir.empty())
        kovplatform::set_state_dir(options.state_dir);
    // Opened once, through folders no other user can change; the lock and
    // the socket are reached through the descriptor alone.
    std::optional<kovplatform::StateDirHandle> folder;
    try {
        folder.emplace(kovplatform::open_existing_state_dir());
    } catch (const kovplatform::PlatformError& error) {
        return tell(kExitSetup, error.what());
    }
    const std::string& dir = folder->path();
    std::string reason;
    if (!host_holds_lock(folder->fd(), reason))
        return tell(kExitConnectionFailed, reason.empty() ? "no tirnel-host runs with the state directory " + dir
                                                         : "state directory " + dir + ": " + reason);
    const std::string line = ask(folder->fd(), reason);
    if (line.empty())
        return tell(kExitConnectionFailed, "the tirnel-host of the state directory " + dir + ": " + reason);
    std::printf("%s\n", kovplatform::printable_text(line).c_str());
    return kExitDisconnected;
}
