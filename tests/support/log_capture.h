#pragma once
// Captures every logged message while in scope. The one log capture of the
// tests: by default it raises the debug level for its scope; keep_level()
// captures at the level the test set.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kov_log.h"

namespace kovtest {

class LogCapture {
public:
    struct KeepLevel {};
    static constexpr KeepLevel keep_level{};

    explicit LogCapture(unsigned level = 7) : saved_level_(kov_debug_level.load()) {
        kov_debug_level = level;
        kov_log_set_observer(&LogCapture::observe, this);
    }
    explicit LogCapture(KeepLevel) : saved_level_(kov_debug_level.load()) {
        kov_log_set_observer(&LogCapture::observe, this);
    }
    ~LogCapture() {
        kov_log_set_observer(nullptr, nullptr);
        kov_debug_level = saved_level_;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // true when a message at that level contains the text (level 0: any level).
    bool contains(const std::string& text, unsigned level = 0) const {
        std::lock_guard lock(lock_);
        for (const auto& [l, m] : lines_)
            if ((level == 0 || l == level) && m.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Every message, joined.
    std::string all() const {
        std::lock_guard lock(lock_);
        std::string out;
        for (const auto& line : lines_)
            out += line.second;
        return out;
    }
    // Every message in order, each with its level.
    std::vector<std::pair<unsigned, std::string>> lines() const {
        std::lock_guard lock(lock_);
        return lines_;
    }
    // Every message in order.
    std::vector<std::string> messages() const {
        std::lock_guard lock(lock_);
        std::vector<std::string> out;
        for (const auto& line : lines_)
            out.push_back(line.second);
        return out;
    }
    void clear() {
        std::lock_guard lock(lock_);
        lines_.clear();
    }

private:
    static void observe(unsigned level, const char* message, void* context) {
        auto* self = static_cast<LogCapture*>(context);
        std::lock_guard lock(self->lock_);
        self->lines_.emplace_back(level, message);
    }

    uint32_t saved_level_;
    mutable std::mutex lock_;
    std::vector<std::pair<unsigned, std::string>> lines_;
};

}  // namespace kovtest
