#pragma once
// A client version text ("major.minor.patch-build", missing numbers 0) as
// four numbers, compared in that order.
#include <array>
#include <cstdint>

struct KovVersionRecord {
    std::array<uint32_t, 4> numbers{};  // major, minor, patch, build
    bool valid = false;
};

// valid: one to four decimal numbers separated by '.' or '-', nothing else.
KovVersionRecord kov_parse_version(const char* text);
// -1, 0 or 1.
int kov_compare_versions(const KovVersionRecord& a, const KovVersionRecord& b);
