#pragma once
// The pause between two rounds of internal gateway retries: the request
// lock is left while it lasts, and the service's quit ends it.
#include "kov_service_signals.h"

// Waits up to ms for the quit with the request lock left: the next pause
// (longer, up to 30 s) when the pause ran out, 0 on quit, ms when the wait
// failed.
int kov_wait_out_retry_pause(KovServiceSignals& signals, int ms);
