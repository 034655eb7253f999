#include "kovplatform/platform_notices.h"

#include <atomic>
#include <string>
#include <unistd.h>

#include "kovplatform/printable_text.h"

namespace kovplatform {
namespace {

std::atomic<NoticeHandler> g_handler{nullptr};

}  // namespace

void set_notice_handler(NoticeHandler handler) {
    g_handler.store(handler);
}

void platform_notice(std::string_view line) {
    if (NoticeHandler handler = g_handler.load()) {
        handler(line);
        return;
    }
    const std::string text = "tirnel: " + printable_text(line) + "\n";
    // One write, so that the line is not torn by another thread's output.
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace kovplatform
