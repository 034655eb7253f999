// The tunnel rename: after the user changed while a tunnel stays up, the
// gateways are logged in to again with the new user, and the HIP report
// goes out again under the new name.
#include <cstring>

#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "hip/CKovHipCollect.h"
#include "service/CKovMSService.h"
#include "service/CKovRequestLock.h"
#include "kov_log.h"
#include "kov_server_msg.h"

namespace {
constexpr char kRenameFailed[] = "Prelogn tunnel rename failed";
}

bool CKovGatewayList::RenameOnGateways() {
    const int kind = m_service->GetNetworkTypeValue();
    if (kind == KOV_NETWORK_INTERNAL) {
        for (CKovGateway* gateway : m_internal) {
            KOV_DEBUG("update username for internal gateway %s\n", gateway->GetHost());
            gateway->RetrieveGatewayInfoWithSession(true);
        }
        return true;
    }
    CKovGateway* best = m_pBestGateway;
    if (kind != KOV_NETWORK_EXTERNAL || !best)
        return true;
    KOV_DEBUG("update username for external gateway %s\n", best->GetHost());
    if (best->RetrieveGatewayInfoWithSession(true)) {
        m_service->UpdatePreGatewayUser(best);
        return true;
    }
    if (!m_service->IsPrelogonRenameAuthFail()) {
        CKovRequestLockGuard request(m_service->GetRequestLock());
        best->Disconnect(1, kRenameFailed);
        best->m_bBestGateway = 0;
        m_pBestGateway = nullptr;
    }
    return false;
}

void CKovGatewayList::UpdateUsernameToGateway() {
    if (!m_service->HasLoggedOnGateway()) {
        KOV_DEBUG("No previous logged on gateway, no need to update\n");
        return;
    }
    m_service->RaiseNetworkDiscoverSN();
    KOV_DEBUG("Set hip report quit event\n");
    m_service->SetHipReportQuitEvent();
    const bool renamed = RenameOnGateways();
    if (m_service->IsPrelogonRenameAuthFail()) {
        if (m_service->IsVPNConnected()) {
            m_service->SetPreUsername("pre-logon");
            m_service->SetPreUsernameRaw("pre-logon");
            KOV_DEBUG("m_preUsername %s\n", m_service->GetPreUsername());
        }
        return;
    }
    m_service->SetPreUsername(m_service->GetUserName());
    m_service->SetPreUsernameRaw(m_service->GetUserNameRaw());
    KOV_DEBUG("m_preUsername %s\n", m_service->GetPreUsername());
    KOV_DEBUG("Reset hip report quit event\n");
    m_service->ResetHipReportQuitEvent();
    m_service->RaiseNetworkDiscoverSN();  // also clears the last user-switch time
    m_service->SendResponseToClient(0, KOV_SERVER_SWITCH_ON_RENAME_GRACE_PERIOD);
    if (!renamed) {
        KOV_DEBUG("RetrieveGatewayInfo failed in UpdateUsernameToGateway!\n");
        m_service->SetNetworkDiscoverEvent();
        return;
    }
    m_service->m_hipSubmit.renameDone = true;
    CKovHipCollect* collector = m_service->GetHipCollect();
    if (collector && collector->HasHipReport()) {
        KOV_DEBUG("Rename sucessful. Set hip report ready event\n");
        collector->SetScheduleFlag(false);
        if (m_service->m_hHipReportReadyEvent)
            m_service->m_hHipReportReadyEvent->set();
    }
}
