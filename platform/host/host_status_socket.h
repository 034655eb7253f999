#pragma once
// Where "tirnel-host status" asks a running host for its status line: a
// unix stream socket, "tirnel-host.status" in the state directory (mode
// 0600, in the 0700 directory), made once the host holds the state
// directory's lock and removed when it ends. Each connection gets the line
// and is closed; the asker sends nothing. No signal and no process id are
// involved, so the asker can never reach another process.
#include <string>

// The socket's name in the state directory.
extern const char kStatusSocketName[];

// The unix socket address of the socket in the folder open at dir_fd,
// named through the descriptor ("/proc/self/fd/N/tirnel-host.status"), never
// through the folder's path: the path could lead elsewhere by then.
struct sockaddr_un;
void status_socket_address(int dir_fd, sockaddr_un& address);

class StatusSocket {
public:
    // Listens in the state directory open at state_dir_fd (whose lock this
    // process holds: a file left there by a killed host is replaced); reason
    // empty on success.
    StatusSocket(int state_dir_fd, std::string& reason);
    ~StatusSocket();
    StatusSocket(const StatusSocket&) = delete;
    StatusSocket& operator=(const StatusSocket&) = delete;

    // Readable while an asker waits; -1 when there is no socket.
    int fd() const { return fd_; }
    // Gives every waiting asker of this user (or root) the line.
    void answer(const std::string& line) const;

private:
    int fd_ = -1;
    int dir_fd_ = -1;
};
