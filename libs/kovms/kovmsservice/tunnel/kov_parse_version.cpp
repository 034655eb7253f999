/*
 * Cuts a version text into four numbers and orders two such records by the first number that
 * differs. The comparison ignores the valid field, so an unreadable text ranks as 0.0.0.0.
 */
#include "tunnel/kov_parse_version.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// atoi's reading of a piece, with values outside int clamped to its range.
int piece_number(const char* piece) {
    const long value = std::strtol(piece, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace

int kov_parse_version(const char* text, kov_version* out) {
    if (!out)
        return -1;
    *out = kov_version{};
    char copy[128] = {};
    if (text)
        std::strncpy(copy, text, sizeof copy - 1);
    int* numbers[] = {&out->major, &out->minor, &out->patch, &out->build};
    char* save = nullptr;
    int count = 0;
    // strtok_r writes into the text, hence the copy. It skips runs of separators, so empty pieces
    // do not count: "6..1-4" gives 6, 1, 4 and leaves build at 0.
    for (char* token = strtok_r(copy, ".-", &save); token && count < 4; token = strtok_r(nullptr, ".-", &save))
        *numbers[count++] = piece_number(token);
    out->valid = count > 0;
    return count > 0 ? 0 : -1;
}

int kov_compare_versions(const kov_version& a, const kov_version& b) {
    const int left[] = {a.major, a.minor, a.patch, a.build};
    const int right[] = {b.major, b.minor, b.patch, b.build};
    for (int i = 0; i < 4; ++i)
        if (left[i] != right[i])
            return left[i] < right[i] ? -1 : 1;
    return 0;
}
