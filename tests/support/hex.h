#pragma once
// Hex text of bytes and the output of a shell command, for tests.
#include <array>
#include <cstdio>
#include <memory>
#include <string>

namespace kovtest {

inline std::string hex(const void* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

}  // namespace kovtest
