#pragma once
// Wall-clock local time with milliseconds, and a monotonic millisecond clock.
#include <cstdint>
#include <ctime>

namespace kovplatform {

struct LocalTime {
    int year;         // e.g. 2024
    int month;        // 1-12
    int day;          // 1-31
    int hour;         // 0-23
    int minute;       // 0-59
    int second;       // 0-60
    int millisecond;  // 0-999
};

LocalTime local_time_now();

// Wall-clock seconds since 1970.
inline int64_t now_seconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

// Milliseconds since an arbitrary fixed point; never goes back.
uint64_t monotonic_ms();

// A deadline on the monotonic clock; kInfinite-style negative time-outs give
// a deadline that never passes.
class Deadline {
public:
    explicit Deadline(int timeout_ms);
    // Milliseconds left (0 once passed), or -1 for no deadline.
    int remaining_ms() const;
    bool passed() const { return remaining_ms() == 0; }

private:
    bool infinite_;
    uint64_t end_ms_;
};

}  // namespace kovplatform
