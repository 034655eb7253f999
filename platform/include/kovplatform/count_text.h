#pragma once
// A count and what it counts, for people: "0 packets", "1 packet",
// "2 packets" (nouns whose plural takes an "s").
#include <cstdint>
#include <string>
#include <string_view>

namespace kovplatform {

inline std::string count_text(uint64_t count, std::string_view noun) {
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

}  // namespace kovplatform
