// The client's install and connection history.
#include "CKovMSService.h"
#include "kov_log.h"

void CKovMSService::CheckInstallHistory() {
    KOV_DEBUG("Install history is not recorded yet\n");
}
