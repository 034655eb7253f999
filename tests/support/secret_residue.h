#pragma once
// Whether an object's own bytes still hold a secret. A text of 15 bytes or
// less lives inside its string object, not in a heap buffer: a move copies
// those bytes and, unless the source is wiped, leaves them where they were.
#include <string_view>

namespace kovtest {

// True when the holder's bytes hold the secret from its third byte on: a
// move clears a string's first byte, a one-character text its first two.
template <typename Holder>
bool object_holds_secret(const Holder& holder, std::string_view secret) {
    const std::string_view bytes(reinterpret_cast<const char*>(&holder), sizeof holder);
    return bytes.find(secret.substr(2)) != std::string_view::npos;
}

}  // namespace kovtest
