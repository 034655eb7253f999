/*
 * Hands out one function-local static counter, constructed on the first call.
 */
#include "kov_parse_statistics.h"

#include "kov_mem.h"

kov_mem_stats* kov_parse_statistics() {
    static kov_mem_stats statistics;
    return &statistics;
}
