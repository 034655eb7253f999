/*
 * Splits whole seconds by integer division and drops leading units that are zero.
 */
#pragma once
// A duration for people: "1h02m05s", "2m05s" or "5s".
#include <cstdint>
#include <string>

namespace kovplatform {

inline std::string duration_text(uint64_t seconds) {
    // Hours have no upper limit: 90000 gives 25, 0 and 0, shown as "25h00m00s".
    const uint64_t hours = seconds / 3600, minutes = seconds / 60 % 60, rest = seconds % 60;
    auto two = [](uint64_t value) { return (value < 10 ? "0" : "") + std::to_string(value); };
    // Zero minutes still show after hours: 3605 gives "1h00m05s".
    if (hours)
        return std::to_string(hours) + "h" + two(minutes) + "m" + two(rest) + "s";
    if (minutes)
        return std::to_string(minutes) + "m" + two(rest) + "s";
    return std::to_string(rest) + "s";
}

}  // namespace kovplatform
