// Entries of the portal stage that the agent conversation calls. The portal
// client fills them in; until then a portal request fails cleanly.
#include "CKovMSService.h"
#include "kov_log.h"

int CKovMSService::ProcessServerPortal(int /*socket*/, CObjDB* /*request*/, int /*source*/) {
    KOV_ERROR("CKovMSService::ProcessServerPortal: the portal stage is not available\n");
    return -1;
}

int CKovMSService::ProcessPortalLogin(int /*socket*/, int /*flag1*/, int /*flag2*/, int /*flag3*/) {
    m_bPortalChallengePending = 0;
    KOV_ERROR("CKovMSService::ProcessPortalLogin: the portal stage is not available\n");
    return -1;
}

int CKovMSService::getPortalConfigAndRediscoverIfChanged() {
    KOV_ERROR("ProcessPortalLogin failed %d\n", -1);
    return 0;
}
