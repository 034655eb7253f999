#include "kovplatform/secret_text.h"

#include <cstdint>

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
    if (!text.empty())
        kov_wipe_bytes(text.data(), text.size());
    text.clear();
}

void kov_wipe_text(std::vector<unsigned char>& bytes) {
    if (!bytes.empty())
        kov_wipe_bytes(bytes.data(), bytes.size());
    bytes.clear();
}
