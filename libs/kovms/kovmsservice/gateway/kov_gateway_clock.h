#pragma once
// The wall clock of the gateway login (seconds since 1970): the region rule
// compares it with the service's last region change. Tests set their own.
#include <cstdint>

using kov_gateway_clock_fn = int64_t (*)();

// null restores the system clock.
void kov_gateway_set_clock(kov_gateway_clock_fn now);
int64_t kov_gateway_now();
