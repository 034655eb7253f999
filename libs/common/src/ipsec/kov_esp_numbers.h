#pragma once
// A run of outbound ESP sequence numbers set aside for frames that are
// sealed on several threads but sent in the order they were read.
#include <cstdint>

// Numbers first .. first + count - 1, set aside under the keying numbered
// keying (count 0: none set aside).
struct kov_esp_numbers {
    uint64_t keying = 0;
    uint32_t first = 0;
    uint32_t count = 0;
};
