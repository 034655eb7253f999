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

// Packets dropped on the way that where names, the words agreeing with the
// count: "1 packet dropped on its way into the tunnel", "3 packets for the
// VPN's networks dropped on their way around the tunnel" (what: the words
// after the noun, where: after "way").
inline std::string dropped_on_way_text(uint64_t count, std::string_view what, std::string_view where) {
    return count_text(count, "packet") + std::string(what) + " dropped on " + (count == 1 ? "its" : "their") +
           " way " + std::string(where);
}

}  // namespace kovplatform
