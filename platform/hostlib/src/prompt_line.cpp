#include "kovplatform/prompt_line.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace kovplatform {
namespace {

// One label waits at a time: the prompts of several threads are shown one
// after the other.
std::mutex g_lock;
int g_open_fd = -1;  // the descriptor whose line a label keeps open

// Ends the open line on fd; the caller holds g_lock.
void end_locked(int fd) {
    if (g_open_fd != fd)
        return;
    g_open_fd = -1;
    write_whole(fd, "\n");
}

}  // namespace

bool write_whole(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool write_lines(int fd, std::string_view text) {
    std::lock_guard guard(g_lock);
    end_locked(fd);
    return write_whole(fd, text);
}

bool write_label(int fd, std::string_view label) {
    std::lock_guard guard(g_lock);
    end_locked(fd);
    if (!write_whole(fd, label))
        return false;
    g_open_fd = fd;
    return true;
}

void answer_line_ended(int fd) {
    std::lock_guard guard(g_lock);
    if (g_open_fd == fd)
        g_open_fd = -1;
}

void end_open_line(int fd) {
    std::lock_guard guard(g_lock);
    end_locked(fd);
}

}  // namespace kovplatform
