/*
 * Waits for the quit event with the request lock left and turns the wait's result into the next
 * pause.
 */
#include "gateway/kov_retry_pause.h"

#include "kov_log.h"
#include "kovplatform/event.h"

int kov_wait_out_retry_pause(KovServiceSignals& signals, int ms) {
    int result;
    {
        CKovRequestLockRelease released(signals.RequestLock());
        kovplatform::Event* events[] = {signals.QuitEvent()};
        result = signals.WaitAny(events, 1, ms);
    }
    if (result == kovplatform::kWaitTimeout) {
        KOV_DEBUG("WaitForNextRetry: Gateway connect is not successful. Retry.\n");
        // 5000 gives 10000, 10000 gives 20000; every other value, 20000 included, gives 30000.
        return ms == 5000 ? 10000 : ms == 10000 ? 20000 : 30000;
    }
    if (result == 0) {
        KOV_DEBUG("WaitForNextRetry: got exit event while internal gateway retry\n");
        return 0;
    }
    KOV_ERROR("dwWaitResult is %d\n", result);
    return ms;
}
