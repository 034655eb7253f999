// The tunnel rename: after the user changed while a tunnel stays up, the
// gateways are logged in to again with the new user, and the HIP report
// goes out again under the new name.
#include <cstring>

#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "gateway/kov_gateway_host.h"
#include "gateway/kov_hip_report_schedule.h"
#include "kov_hip_state.h"
#include "kov_log.h"
#include "kov_server_msg.h"
#include "kov_user_identity.h"

namespace {
// Goes to the gateway as the reason of the disconnect when the new user's login failed.
constexpr char kRenameFailed[] = "Prelogn tunnel rename failed";
}

// Gives false only when the best external gateway refuses the new login. The results for internal
// gateways are not looked at, and another network kind or no best gateway counts as done.
bool CKovGatewayList::RenameOnGateways() {
    const int kind = m_service->Location().Kind();
    if (kind == KOV_NETWORK_INTERNAL) {
        for (CKovGateway* gateway : m_internal) {
            KOV_DEBUG("update username for internal gateway %s\n", gateway->GetHost());
            // The true reaches BuildLoginBody as cookieRelogin, so the login carries the gateway's
            // own authentication cookie if it has one.
            gateway->RetrieveGatewayInfoWithSession(true);
        }
        return true;
    }
    CKovGateway* best = m_pBestGateway;
    if (kind != KOV_NETWORK_EXTERNAL || !best)
        return true;
    KOV_DEBUG("update username for external gateway %s\n", best->GetHost());
    if (best->RetrieveGatewayInfoWithSession(true)) {
        m_service->UserIdentity().SetPreGatewayUser(best->TunnelUserName(), best->m_szDomain);
        return true;
    }
    // The login reads and clears this flag before its first request, so once it has run, a set
    // flag was raised during it. The best gateway is then kept, and the caller handles the case.
    if (!m_service->DiscoveryState().IsPrelogonRenameAuthFail()) {
        // The lock spans the disconnect, the cleared mark and the null pointer, so that whoever
        // takes it does not meet a best gateway that is already disconnected.
        CKovRequestLockGuard request(m_service->Signals().RequestLock());
        best->Disconnect(1, kRenameFailed);
        best->m_bBestGateway = 0;
        m_pBestGateway = nullptr;
    }
    return false;
}

void CKovGatewayList::UpdateUsernameToGateway() {
    if (!m_service->GatewayChoice().AnyLoggedOn()) {
        KOV_DEBUG("No previous logged on gateway, no need to update\n");
        return;
    }
    m_service->DiscoveryTrigger().RaiseSerial();
    KOV_DEBUG("Set hip report quit event\n");
    // Held before the first login, so that no report goes out while the user is changing; released
    // below only after the previous user's names are replaced.
    m_service->HipReportSchedule().HoldReports();
    const bool renamed = RenameOnGateways();
    if (m_service->DiscoveryState().IsPrelogonRenameAuthFail()) {
        // With the VPN still connected, the tunnel goes on under the pre-logon user, so the
        // previous user is set back to that name.
        if (m_service->AgentNotifier().IsVPNConnected()) {
            m_service->UserIdentity().SetPreUsername("pre-logon");
            m_service->UserIdentity().SetPreUsernameRaw("pre-logon");
            KOV_DEBUG("m_preUsername %s\n", m_service->UserIdentity().GetPreUsername());
        }
        return;
    }
    m_service->UserIdentity().SetPreUsername(m_service->UserIdentity().GetUserName());
    m_service->UserIdentity().SetPreUsernameRaw(m_service->UserIdentity().GetUserNameRaw());
    KOV_DEBUG("m_preUsername %s\n", m_service->UserIdentity().GetPreUsername());
    KOV_DEBUG("Reset hip report quit event\n");
    m_service->HipReportSchedule().ReleaseReports();
    m_service->DiscoveryTrigger().RaiseSerial();  // also clears the last user-switch time
    m_service->AgentNotifier().SendResponseToClient(0, KOV_SERVER_SWITCH_ON_RENAME_GRACE_PERIOD);
    // The names are already replaced here; a failed login asks for a new discovery and leaves the
    // rename unmarked.
    if (!renamed) {
        KOV_DEBUG("RetrieveGatewayInfo failed in UpdateUsernameToGateway!\n");
        m_service->DiscoveryTrigger().Wanted();
        return;
    }
    m_service->HipState().MarkRenameDone();
    if (IKovHipReportSchedule& hip = m_service->HipReportSchedule(); hip.HoldsReport()) {
        KOV_DEBUG("Rename sucessful. Set hip report ready event\n");
        hip.ReportWanted();
    }
}
