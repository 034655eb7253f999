/*
 * Passes on lines but holds back repeats: lines differing only in their digits share a kind, and
 * say() tells a remembered kind once per interval, counting the rest. flush() tells the latest
 * line still held back, which would otherwise wait for the next one of its kind.
 */
#include "kovplatform/repeated_lines.h"

#include <cctype>
#include <utility>

#include "kovplatform/clock.h"

namespace kovplatform {
namespace {

// The line with each run of digits as one '#'.
std::string kind_of(std::string_view line) {
    std::string kind;
    for (const char c : line) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            // "port 80" and "port 8080" both give "port #"; a '#' already in the line absorbs
            // digits right after it.
            if (kind.empty() || kind.back() != '#')
                kind += '#';
        } else {
            kind += c;
        }
    }
    return kind;
}

}  // namespace

RepeatedLines::RepeatedLines(Out out, uint64_t interval_ms, Clock clock)
    : out_(std::move(out)), interval_ms_(interval_ms), clock_(clock ? std::move(clock) : Clock(monotonic_ms)) {}

void RepeatedLines::tell_locked(const std::string& line, uint64_t others) {
    if (!out_)
        return;
    out_(others == 0 ? line
                     : line + " (" + std::to_string(others) + " more like it not shown)");
}

void RepeatedLines::say(std::string_view line) {
    const uint64_t now = clock_();
    std::lock_guard guard(lock_);
    std::string kind = kind_of(line);
    auto found = kinds_.find(kind);
    if (found == kinds_.end()) {
        // Entries stay once added, so with the map full a new kind is told every time.
        if (kinds_.size() < kMaxKinds)
            kinds_.emplace(std::move(kind), Kind{now + interval_ms_, 0, {}});
        tell_locked(std::string(line), 0);
        return;
    }
    Kind& entry = found->second;
    if (now < entry.next_ms) {
        ++entry.untold;
        entry.last = line;
        return;
    }
    tell_locked(std::string(line), entry.untold);
    entry = Kind{now + interval_ms_, 0, {}};
}

void RepeatedLines::flush() {
    std::lock_guard guard(lock_);
    for (auto& [kind, entry] : kinds_) {
        // The last line is itself shown: 3 untold give it plus "2 more".
        if (entry.untold != 0)
            tell_locked(entry.last, entry.untold - 1);
        entry.untold = 0;
        entry.last.clear();
    }
}

}  // namespace kovplatform
