/*
 * Decides whether a list of prefixes takes a whole address family, and from that which other
 * family must be held back. The test starts at the family's /0 and halves it until one prefix
 * holds each part or a part is left open.
 */
#include "full_tunnel.h"

#include <sys/socket.h>

#include <algorithm>

namespace kovplatform::detail {
namespace {

// Whether the pieces (each inside space, or holding it) cover space: one
// holds it, or each half of it is covered by the pieces inside that half.
bool covers(const Prefix& space, const std::vector<Prefix>& pieces) {
    if (std::any_of(pieces.begin(), pieces.end(), [&](const Prefix& piece) { return inside(space, piece); }))
        return true;
    // A single address that no piece holds cannot be halved further, which also bounds the
    // recursion.
    if (space.second >= (space.first.family == AF_INET ? 32 : 128))
        return false;
    const uint8_t half_length = static_cast<uint8_t>(space.second + 1);
    Prefix upper{space.first.masked(space.second), half_length};
    upper.first.bytes[space.second / 8] |= static_cast<uint8_t>(0x80u >> (space.second % 8));
    for (const Prefix& half : {Prefix{space.first.masked(space.second), half_length}, upper}) {
        std::vector<Prefix> within;
        for (const Prefix& piece : pieces)
            if (inside(piece, half))
                within.push_back(piece);
        // A half without pieces is a gap, so the answer is known without descending to single
        // addresses.
        if (within.empty() || !covers(half, within))
            return false;
    }
    return true;
}

}  // namespace

bool covers_family(const std::vector<Prefix>& prefixes, int family) {
    std::vector<Prefix> pieces;
    for (const Prefix& prefix : prefixes)
        if (prefix.first.family == family)
            pieces.push_back(prefix);
    IpAddress any;
    any.family = family;
    return !pieces.empty() && covers({any, 0}, pieces);
}

std::vector<int> held_back_families(const std::vector<Prefix>& inclusions) {
    auto has = [&](int family) {
        return std::any_of(inclusions.begin(), inclusions.end(),
                           [&](const Prefix& prefix) { return prefix.first.family == family; });
    };
    std::vector<int> held_back;
    if (covers_family(inclusions, AF_INET6) && !has(AF_INET))
        held_back.push_back(AF_INET);
    if (covers_family(inclusions, AF_INET) && !has(AF_INET6))
        held_back.push_back(AF_INET6);
    return held_back;
}

}  // namespace kovplatform::detail
