// Handlers of the agent's control requests.
#include "CKovMSService.h"
#include "kov_log.h"

int CKovMSService::ProcessServerSleep(int /*socket*/, CObjDB* /*request*/) {
    KOV_DEBUG("CKovMSService::ProcessServerSleep: sleep and resume handling is not available\n");
    return -1;
}
