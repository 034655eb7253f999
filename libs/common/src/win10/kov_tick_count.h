#pragma once
// A monotonic millisecond clock for measuring durations (connect times).
#include <cstdint>

uint64_t kov_get_tick_count_ms();
