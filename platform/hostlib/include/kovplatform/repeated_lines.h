#pragma once
// Lines of one kind that come in a flood (a forged ICMP error refuses each
// receive of the tunnel's socket; a hostile peer can send hundreds a
// second) are told once in a while, with a count, not each: the first of
// a kind at once, then at most one an interval, which says how many like
// it were not shown since the one before; what is still untold at the end
// is told by flush(). Lines are of one kind when they differ only in their
// numbers. Safe to call from several threads.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kovplatform {

class RepeatedLines {
public:
    using Out = std::function<void(const std::string& line)>;
    using Clock = std::function<uint64_t()>;  // milliseconds, monotonic

    static constexpr uint64_t kDefaultIntervalMs = 5000;
    // At most this many kinds are followed; a line of another kind is told
    // as it comes.
    static constexpr size_t kMaxKinds = 64;

    explicit RepeatedLines(Out out, uint64_t interval_ms = kDefaultIntervalMs, Clock clock = {});
    RepeatedLines(const RepeatedLines&) = delete;
    RepeatedLines& operator=(const RepeatedLines&) = delete;

    void say(std::string_view line);
    // Tells the last untold line of each kind, with the count of the others.
    void flush();

private:
    struct Kind {
        uint64_t next_ms = 0;   // when the next line of the kind may be told
        uint64_t untold = 0;    // lines not shown since the last one told
        std::string last;       // the last of them
    };
    void tell_locked(const std::string& line, uint64_t others);

    const Out out_;
    const uint64_t interval_ms_;
    const Clock clock_;
    std::mutex lock_;
    std::map<std::string, Kind> kinds_;
};

}  // namespace kovplatform
