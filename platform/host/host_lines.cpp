/*
 * Prefixes and writes the host's lines to standard error, and puts /dev/null on standard
 * descriptors found closed.
 */
#include "host_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kovplatform/prompt_line.h"

void say_printable_line(const std::string& line) {
    kovplatform::write_lines(STDERR_FILENO, "tirnel-host: " + line + "\n");
}

void open_closed_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number: fd itself, the ones below it being open.
        const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        // Had an earlier /dev/null open failed, this one could land on that lower number.
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}
