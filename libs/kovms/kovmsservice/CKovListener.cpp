/*
 * Lets start and stop succeed without opening any channel.
 */
#include "CKovListener.h"

#include "kov_log.h"

int CKovListener::Start() {
    KOV_DEBUG("Command channel is not started on this platform\n");
    return 0;
}

int CKovListener::Stop() {
    return 0;
}

int CKovListener::SendToAgent(int /*socket*/, const char* /*text*/, int length) {
    KOV_DEBUG("No agent delivery yet, reply of %d bytes dropped\n", length);
    // Returning 0 would tell the caller the reply was delivered.
    return -1;
}
