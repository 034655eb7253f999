// What the portal or a gateway says besides its answer: the quarantine
// status and the must-show error, and the portal host's side of the private
// header's reading (portal/kov_private_header_check.h). With them the
// pre-logon tunnel rename helpers, the attempted-gateway report and the
// enforcer's name exceptions.
#include <string>

#include "tunnel/CControlManager.h"
#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "service/CKovMSServicePortalHost.h"
#include "config/CKovPortalCfg.h"
#include "portal/kov_private_header_check.h"
#include "kov_log.h"
#include "kov_name_utils.h"
#include "kov_util.h"

namespace {

// Turns what the portal or a gateway reports beside its answer into service state and client
// notices, and builds two small results from configuration and gateway list. SetQuarantine updates
// the flags, notes the text to show and only then sends a reply. CheckPrivateHeader gives the
// header's reader a host, through which it can act on the service. The rename helpers signal
// monitor threads through events that may not exist. The limit here caps the attempted-gateway
// report, in characters.
constexpr size_t kAttemptedGwsLimit = 3959;

}  // namespace

// Acts only on a change of status. The block flag is stored before that test, so a repeated
// quarantine can still switch blocking on or off, though it sends no new notice.
void CKovMSService::SetQuarantine(bool quarantined, bool block, CKovGateway* gateway) {
    if (quarantined)
        m_bQuarantineBlock = block;
    if (quarantined == m_bQuarantined.load()) {
        KOV_DEBUG("Quarantine status is already %s\n", quarantined ? "yes" : "no");
        return;
    }
    m_bQuarantined = quarantined;
    KOV_DEBUG("Set quarantine to %s\n", quarantined ? "yes" : "no");
    if (quarantined) {
        std::shared_ptr<CKovPortalCfg> cfg = GetPortalConfig();
        const char* add = cfg ? cfg->GetAttrValueInternal("quarantine-add-message") : nullptr;
        CString message = add ? add : "";
        m_connectNotes.NoteMustShowError(message.c_str(), false);
        int type = m_location.Kind();
        // An unknown network counts as external unless discovery found it internal. Example:
        // unknown kind, no internal discovery, block set and no VPN gives the state
        // "Disconnected"; with a VPN up the state is left alone.
        bool external = type == KOV_NETWORK_EXTERNAL || (type == KOV_NETWORK_UNKNOWN && !m_discoveryState.IsInternalDiscovery());
        if (block && external && !IsVPNConnected()) {
            KOV_DEBUG("Set disconnected state for quarantine block in external network\n");
            SetState("Disconnected");
        }
        if (!message.IsEmpty())  // no text, no error to report
            ProcessTroubleshootingError(message.c_str(), gateway, "");
    } else {
        std::shared_ptr<CKovPortalCfg> cfg = GetPortalConfig();
        const char* remove = cfg ? cfg->GetAttrValueInternal("quarantine-remove-message") : nullptr;
        m_connectNotes.NoteMustShowError(remove, true);
    }
    // Sent last, after flags, state and message are in place. With socket 0 SendResponseToClient
    // delivers only on the OS types served in process and drops the reply elsewhere.
    SendResponseToClient(0, 2);
}

void CKovMSService::CheckPrivateHeader(const char* header, CKovGateway* gateway) {
    PortalHost host(*this);
    KovPrivateHeaderCheck(host, m_credentials, m_user, m_mode, *this, m_portalStage, m_signIn)
        .Check(header, gateway);
}

// Marks the credentials as invalid and withdraws the discovery state's user authentication in the
// same step, so the two do not disagree.
void CKovMSService::PortalHost::MarkUserCredentialInvalid() {
    svc_.m_credentials.m_bUserCredentialInvalid = true;
    svc_.m_discoveryState.SetUserAuthentication(false);
}

// The reset comes before the null check, so it also runs when there is no gateway to take a user
// from.
void CKovMSService::UpdatePreGatewayUser(CKovGateway* gateway) {
    m_user.SetPreGatewayUser(nullptr, nullptr);
    if (!gateway) {
        KOV_ERROR("pGateway is NULL\n");
        return;
    }
    m_user.SetPreGatewayUser(gateway->TunnelUserName(), gateway->m_szDomain);
}

// The event exists only if it was created, hence the test; the preserved tunnel is forgotten
// either way.
void CKovMSService::QuitPreserveTunnelMonitoring() {
    KOV_DEBUG("Set preserve tunnel thread quit event\n");
    if (m_hPreserveTunnelThreadQuitEvent)
        m_hPreserveTunnelThreadQuitEvent->set();
    m_userSwitch.ForgetPreservedTunnel();
}

// Ends a tunnel rename. If the rename failed on authentication, the client gets reply 33 and
// nothing else happens: no monitor is stopped and no rules are re-applied. With preserve set,
// grace is not looked at; without it, the grace period monitor is told to quit, and grace decides
// whether reply 33 goes out.
void CKovMSService::PostTunnelRenameHandling(int socket, bool grace, bool preserve) {
    if (m_discoveryState.IsPrelogonRenameAuthFail()) {
        KOV_DEBUG("Auth prompt needed during tunnel rename\n");
        SendResponseToClient(socket, 33);
        return;
    }
    if (preserve) {
        QuitPreserveTunnelMonitoring();
    } else {
        m_userSwitch.ClearLastSwitchTime();
        KOV_DEBUG("Set RdpGracePeriodMonitorThreadQuitEvent\n");
        if (m_hRdpGracePeriodMonitorThreadQuitEvent)
            m_hRdpGracePeriodMonitorThreadQuitEvent->set();
        if (grace)
            SendResponseToClient(socket, 33);
    }
    // The renamed tunnel belongs to the next user: the application rules of
    // split tunnelling go to the enforcer again. Only a client OS "Windows"
    // has them.
    CControlManager* manager = g_controlManager;
    if (manager && manager->IsClientOsWindows() && manager->m_bSplitTunnelDomainApp) {
        KOV_DEBUG("Re-apply app based split tunneling rules if applicable...\n");
        manager->SPReapplyAppRules();
    }
}

// Lists the external gateways that were attempted, in list order. The separators are already
// URL-encoded, %2C for a comma and %3B for a semicolon: an encoded description gw1 with response
// time 35 and priority 1 becomes gw1%2C35%2C1%3B. A gateway whose description cannot be encoded is
// skipped and the rest still go in.
void CKovMSService::GetAttemptedGws(CString& out) {
    out.Empty();
    if (!m_gwList || m_gwList->GetExternalCount() == 0) {
        KOV_DEBUG("No external gateways for attempted gateway report\n");
        return;
    }
    std::string report;
    for (int i = 0; i < m_gwList->GetExternalCount(); ++i) {
        const CKovGateway* gateway = m_gwList->GetExternalGateway(i);
        if (!gateway->m_bAttempted)
            continue;
        // The description goes into a form value: encode it as one.
        char* encoded = nullptr;
        if (kov_util_normalize_url(gateway->m_szDescription, &encoded) != 0 || !encoded) {
            KOV_ERROR("Cannot encode the description of gateway %s\n", gateway->GetHost());
            continue;
        }
        CString entry;
        entry.Format("%s%%2C%d%%2C%d%%3B", encoded, gateway->m_nResponseTime, gateway->m_nPriority);
        delete[] encoded;
        // Tested before the entry is appended, so the report ends with a whole entry and never
        // inside an escape. A total of exactly 3959 still fits; the first entry beyond it ends the
        // list, even if a later, shorter one would fit.
        if (report.size() + static_cast<size_t>(entry.GetLength()) > kAttemptedGwsLimit) {
            KOV_ERROR("Attempted gateway report exceeds firewall's limitation. Trucated\n");
            break;
        }
        report += entry.c_str();
    }
    out = report.c_str();
}

// True when enforcement is on and the domain exception list has at least one entry. The portal
// configuration wins whenever it has the attribute: an empty value there means no exceptions and
// does not fall back to the local setting.
bool CKovMSService::IsEnforcerExceptionForFqdnEnabled() {
    if (!GetConfigAttrValueBool("enforce-tavro", false))
        return false;
    CString list;
    std::shared_ptr<CKovPortalCfg> cfg = GetPortalConfig();
    const char* fromConfig = cfg ? cfg->GetAttrValueInternal("enforcer-exception-list-domain") : nullptr;
    if (fromConfig) {
        list = fromConfig;
    } else {
        KOV_DEBUG("read fqdn exceptionsList config from registry key\n");
        list = GetConfigAttrValue("enforcer-exception-list-domain", nullptr);
    }
    if (list.IsEmpty())
        return false;
    int count = 0;
    kov_parse_comma_list(list.c_str(), &count, nullptr);
    return count >= 1;
}
