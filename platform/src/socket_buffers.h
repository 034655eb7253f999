#pragma once
// Sizes and counters of a socket's kernel queues.
#include <cstdint>
#include <optional>

namespace kovplatform {

// Asks for `bytes` of receive and of send buffer: forced past the system's
// limit where the process may (as root), else as much as the limit allows.
// What the kernel grants is its business; nothing is thrown.
void size_socket_buffers(int fd, int bytes);

// Datagrams the kernel dropped at the socket (a full receive queue, above
// all) since it was made; nullopt when the kernel does not tell.
std::optional<uint64_t> socket_drops(int fd);

}  // namespace kovplatform
