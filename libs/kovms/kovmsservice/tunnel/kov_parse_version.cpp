#include "kov_parse_version.h"

#include <cstdlib>
#include <cstring>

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
    for (char* token = strtok_r(copy, ".-", &save); token && count < 4; token = strtok_r(nullptr, ".-", &save))
        *numbers[count++] = std::atoi(token);
    out->valid = count > 0;
    return count > 0 ? 0 : -1;
}
