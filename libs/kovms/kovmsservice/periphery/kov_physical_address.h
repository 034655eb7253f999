#pragma once
// The host's wait for the wake-up from modern standby, and its primary
// physical IPv4 address.
#include <cstdint>

#include "kovplatform/event.h"

// Waits until wakeup or quit is set (returns at once when either is null).
void kov_wait_for_modern_wakeup(kovplatform::Event* wakeup, kovplatform::Event* quit);
// The primary physical IPv4 address in network order, 0 when there is none.
uint32_t kov_primary_physical_ipv4();
