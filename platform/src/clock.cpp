/*
 * Reads the wall clock as local calendar fields and the monotonic clock in milliseconds, on which
 * Deadline measures its timeouts.
 */
#include "kovplatform/clock.h"

#include <ctime>

namespace kovplatform {

LocalTime local_time_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    localtime_r(&now.tv_sec, &parts);
    return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                     parts.tm_min,         parts.tm_sec,     static_cast<int>(now.tv_nsec / 1000000)};
}

uint64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// A negative timeout never expires; 0 has expired at once.
Deadline::Deadline(int timeout_ms)
    : infinite_(timeout_ms < 0),
      end_ms_(timeout_ms < 0 ? 0 : monotonic_ms() + static_cast<uint64_t>(timeout_ms)) {}

int Deadline::remaining_ms() const {
    if (infinite_)
        return -1;
    uint64_t now = monotonic_ms();
    // Comparing first keeps the unsigned subtraction from wrapping once the end has passed.
    return now >= end_ms_ ? 0 : static_cast<int>(end_ms_ - now);
}

}  // namespace kovplatform
