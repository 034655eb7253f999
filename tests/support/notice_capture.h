#pragma once
// Records the platform layer's notices while it lives; the handler is the
// process's one, put back to standard error at the end.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kovplatform/platform_notices.h"

namespace kovtest {

class NoticeCapture {
public:
    NoticeCapture() {
        take();
        kovplatform::set_notice_handler(record);
    }
    ~NoticeCapture() { kovplatform::set_notice_handler(nullptr); }
    NoticeCapture(const NoticeCapture&) = delete;
    NoticeCapture& operator=(const NoticeCapture&) = delete;

    // The lines noticed since the last take, in order.
    std::vector<std::string> take() {
        std::lock_guard guard(lock());
        std::vector<std::string> taken;
        taken.swap(lines());
        return taken;
    }

private:
    static void record(std::string_view line) {
        std::lock_guard guard(lock());
        lines().emplace_back(line);
    }
    static std::mutex& lock() {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> recorded;
        return recorded;
    }
};

}  // namespace kovtest
