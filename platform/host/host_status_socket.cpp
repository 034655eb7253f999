/*
 * Serves one status line to each local asker over a unix socket in the state directory. The
 * constructor binds and listens, answer empties the queue of waiting connections without blocking,
 * and the destructor removes the name. A failed setup leaves fd_ at -1, which turns answer into a
 * no-op, so the owner can carry on without the socket.
 */
#include "host_status_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

const char kStatusSocketName[] = "tirnel-host.status";

void status_socket_address(int dir_fd, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    // At most 36 characters: always within the address's 108.
    const std::string path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + kStatusSocketName;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
}

StatusSocket::StatusSocket(int state_dir_fd, std::string& reason) {
    // A duplicate of its own keeps the folder reachable for the destructor's unlinkat, even if the
    // caller closes its descriptor first.
    dir_fd_ = fcntl(state_dir_fd, F_DUPFD_CLOEXEC, 0);
    if (dir_fd_ < 0) {
        reason = std::string("cannot hold the state directory: ") + std::strerror(errno);
        return;
    }
    sockaddr_un address{};
    status_socket_address(dir_fd_, address);
    // Whatever holds the name is a killed host's socket (or a file put in
    // its place): the lock of the directory is ours.
    if (unlinkat(dir_fd_, kStatusSocketName, 0) != 0 && errno != ENOENT) {
        reason = std::string("cannot remove the old ") + kStatusSocketName + ": " + std::strerror(errno);
        return;
    }
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The mode is set between bind and listen: connections are refused until listen, so none gets
    // in under the wider mode that bind may give.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        fchmodat(dir_fd_, kStatusSocketName, 0600, 0) != 0 || listen(fd_, 8) != 0) {
        reason = std::string("cannot listen on ") + kStatusSocketName + ": " + std::strerror(errno);
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
}

StatusSocket::~StatusSocket() {
    if (fd_ >= 0) {
        // Runs only when setup succeeded, and needs dir_fd_ still open.
        unlinkat(dir_fd_, kStatusSocketName, 0);
        close(fd_);
    }
    if (dir_fd_ >= 0)
        close(dir_fd_);
}

void StatusSocket::answer(const std::string& line) const {
    if (fd_ < 0)
        return;
    const std::string text = line + "\n";
    for (;;) {
        int asker = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (asker < 0)
            return;  // no one else waits
        ucred peer{};
        socklen_t size = sizeof peer;
        // The kernel supplies the peer's ids, not the asker; another user's connection is closed
        // without a line.
        if (getsockopt(asker, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && (peer.uid == geteuid() || peer.uid == 0)) {
            // One short line fits the socket's buffer: never a wait here.
            ssize_t sent = send(asker, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)sent;
        }
        close(asker);
    }
}
