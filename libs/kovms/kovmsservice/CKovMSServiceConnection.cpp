// The VPN status of the portable service.
#include "CKovMSService.h"
#include "kov_log.h"

void CKovMSService::SetVpnStatus(int status, int /*flag*/) {
    m_dwVpnStatus = status;
    if (IsDemAgentEnabled())
        UpdateDemTunnelSetting(status == QV_VPN_STATUS_CONNECTED);
}
