/*
 * Forwards to the platform's monotonic clock, unaffected by wall clock changes.
 */
#include "kov_tick_count.h"

#include "kovplatform/clock.h"

uint64_t kov_get_tick_count_ms() {
    return kovplatform::monotonic_ms();
}
