#include "kovplatform/secret_text.h"

#include <cstdint>
#include <functional>

void kov_wipe_bytes(void* buffer, size_t length) {
    if (!buffer)
        return;
    // Marsaglia's multiply-with-carry pair; the states run on through all
    // three passes.
    volatile unsigned char* p = static_cast<volatile unsigned char*>(buffer);
    uint32_t z = 2457027476u, w = 1469268825u;
    for (int pass = 0; pass < 3; ++pass) {
        size_t i = 0;
        while (i < length) {
            z = 36969u * (z & 0xffffu) + (z >> 16);
            w = 18000u * (w & 0xffffu) + (w >> 16);
            uint32_t word = (z << 16) + w;
            for (int k = 0; k < 4 && i < length; ++k, ++i)
                p[i] = static_cast<unsigned char>(word >> (8 * k));
        }
    }
}

void kov_wipe_text(std::string& text) {
    // Growing to the capacity never moves the buffer, and makes the bytes
    // past the text's end its own to overwrite.
    text.resize(text.capacity());
    kov_wipe_bytes(text.data(), text.size());
    text.clear();
}

void kov_wipe_text(std::vector<unsigned char>& bytes) {
    bytes.resize(bytes.capacity());
    kov_wipe_bytes(bytes.data(), bytes.size());
    bytes.clear();
}

void kov_move_text(std::string& into, std::string& from) {
    if (&into == &from)
        return;
    kov_wipe_text(into);
    into.swap(from);
    // from now has into's wiped buffer, or its own inner one, which a short
    // text was copied out of.
    kov_wipe_text(from);
}

void kov_assign_text(std::string& into, std::string_view value) {
    const std::less<const char*> before;
    const char* buffer = into.data();
    if (before(value.data(), buffer) || !before(value.data(), buffer + into.capacity())) {
        kov_wipe_text(into);
        into.assign(value);
        return;
    }
    // A part of the text itself: it moves to the front in place, and the
    // rest of the buffer is wiped.
    into.assign(value);
    const size_t kept = into.size();
    into.resize(into.capacity());
    kov_wipe_bytes(into.data() + kept, into.size() - kept);
    into.resize(kept);
}
