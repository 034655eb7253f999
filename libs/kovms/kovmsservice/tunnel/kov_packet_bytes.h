/*
 * Builds and splits big-endian fields byte by byte, so neither alignment nor host byte order
 * matters.
 */
#pragma once
// Reading and writing big-endian fields of packets.
#include <cstdint>

inline uint16_t kov_get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t kov_get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
// Stores the low 16 bits only; kov_put32 relies on this.
inline void kov_put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void kov_put32(uint8_t* p, uint32_t v) {
    kov_put16(p, v >> 16);
    kov_put16(p + 2, v);
}
