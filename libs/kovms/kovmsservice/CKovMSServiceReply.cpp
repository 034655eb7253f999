// Replies to the agent. The reply builder fills this in; until then nothing
// is delivered.
#include "CKovMSService.h"
#include "kov_log.h"

int CKovMSService::SendResponseToClient(int /*socket*/, int kind, CKovGateway* /*gateway*/) {
    if (m_bHeadless) {
        KOV_DEBUG("Headless mode, reply kind %d refused\n", kind);
        return -1;
    }
    KOV_DEBUG("Reply kind %d: no reply builder, nothing delivered\n", kind);
    return 0;
}
