/*
 * Reads the descriptor's status flags and writes them back with only O_NONBLOCK changed.
 */
#include "kov_socket_blocking.h"

#include <fcntl.h>

bool kov_set_blocking(int socket, bool blocking) {
    int flags = fcntl(socket, F_GETFL);
    if (flags < 0)
        return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(socket, F_SETFL, flags) == 0;
}
