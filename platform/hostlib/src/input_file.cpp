/*
 * Reads a whole file, FIFO or character device into memory, up to a size limit, while another
 * descriptor can end the wait. The descriptor is non-blocking, so the loop reads until nothing is
 * ready and then sleeps in poll on both descriptors. A refused or interrupted read returns a fresh
 * result without the text gathered so far.
 */
#include "kovplatform/input_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "unique_fd.h"

namespace kovplatform {
namespace {

InputFile refused_input(std::string reason) {
    InputFile file;
    file.outcome = InputFile::Outcome::Refused;
    file.reason = std::move(reason);
    return file;
}

InputFile interrupted() {
    InputFile file;
    file.outcome = InputFile::Outcome::Interrupted;
    return file;
}

}  // namespace

InputFile read_input_file(const std::string& path, size_t limit, int interrupt_fd) {
    // Opened without blocking: the open of a FIFO would otherwise wait for a
    // writer where no signal can end it.
    detail::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        return refused_input(std::string("cannot open it: ") + std::strerror(errno));
    struct stat info{};
    // Asks the open descriptor, not the path, so the checks hold for the very file that is read
    // below.
    if (fstat(fd.get(), &info) != 0)
        return refused_input(std::string("cannot read it: ") + std::strerror(errno));
    if (S_ISDIR(info.st_mode))
        return refused_input("it is a directory, not a file");
    if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode) && !S_ISCHR(info.st_mode))
        return refused_input("it is not a regular file, a FIFO or a terminal");

    InputFile file;
    char chunk[8192];
    for (;;) {
        ssize_t got = read(fd.get(), chunk, sizeof chunk);
        if (got > 0) {
            file.text.append(chunk, static_cast<size_t>(got));
            // Checked after each chunk, so memory use stays within one chunk of the limit even
            // when the input never ends. Exactly limit bytes are still accepted.
            if (file.text.size() > limit)
                return refused_input("it is larger than " + std::to_string(limit) + " bytes");
            continue;
        }
        if (got == 0) {
            // A FIFO that never had a writer reads as empty: wait for one
            // unless one has come and gone.
            if (!S_ISFIFO(info.st_mode))
                break;
            pollfd probe{fd.get(), POLLIN, 0};
            // POLLHUP here means a writer was there and has closed, so the text is complete;
            // without it the loop goes on to wait.
            if (poll(&probe, 1, 0) == 1 && (probe.revents & POLLHUP))
                break;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN) {
            return refused_input(std::string("cannot read it: ") + std::strerror(errno));
        }
        pollfd entries[2] = {{fd.get(), POLLIN, 0}, {interrupt_fd, POLLIN, 0}};
        // A negative interrupt_fd leaves its entry out, and the wait then ends only with the
        // input. A poll cut short by a signal falls through the checks below to another read.
        int ready = poll(entries, interrupt_fd >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno != EINTR)
            return refused_input(std::string("cannot wait for it: ") + std::strerror(errno));
        // Tested before the input's own state, so an interrupt wins when both are ready.
        if (ready > 0 && interrupt_fd >= 0 && entries[1].revents)
            return interrupted();
        if (ready > 0 && (entries[0].revents & (POLLHUP | POLLERR)) && !(entries[0].revents & POLLIN))
            break;  // the writer left without anything more
    }
    file.outcome = InputFile::Outcome::Read;
    return file;
}

}  // namespace kovplatform
