// User switches while a tunnel is up: the time of the switch, whether the
// tunnel may be renamed to the new user, and the grace period after a login.
#include <cstring>
#include <ctime>

#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "service/CKovMSService.h"
#include "config/CKovPortalCfg.h"
#include "kov_log.h"
#include "periphery/kov_grace_period.h"

// Decides how a live tunnel is treated when the user changes, working from the state kept in
// m_userSwitch. SetLastUserSwitchTime stamps the switch with the m_monitors clock, and
// IsInRDPGracePeriod measures elapsed time against that stamp with the same clock. The rename
// check first asks IsTunnelGatewayInExtList, which also reparses the gateway list when it finds a
// match, so asking has a side effect. IsInRDPGracePeriod with checkOnly false stores the period
// that later calls with checkOnly true read back.
void CKovMSService::SetLastUserSwitchTime() {
    KOV_DEBUG("SetLastUserSwitchTime: user %s\n", "");
    if (m_userSwitch.NoteSwitch(m_monitors.now()))
        KOV_DEBUG("Set last user switch time to %lld\n", static_cast<long long>(m_userSwitch.LastSwitchTime()));
    else
        KOV_DEBUG("Skip set last user switch time.\n");
}

int64_t CKovMSService::GetLastUserSwitchTime() {
    return m_userSwitch.LastSwitchTime();
}

bool CKovMSService::IsTunnelRenameNeededforRDP(const uint64_t* record) {
    bool needed = false;
    if (IsTunnelGatewayInExtList()) {
        bool best = m_gwList && m_gwList->m_pBestGateway;
        bool connected = IsVPNConnected();
        KOV_DEBUG("m_bPreviousSwitchOffMsg is %d\n", m_userSwitch.PreviousSwitchOffMsg() ? 1 : 0);
        KOV_DEBUG("Windows user count is %d\n", 1);
        KOV_DEBUG("Best gateway is%s NULL. Tunnel is%s connected.\n", best ? " not" : "",
                  connected ? "" : " not");
        needed = m_userSwitch.PreviousSwitchOffMsg() && best && connected;
    }
    // Noted after the answer is worked out, so this call's record cannot influence its own result;
    // it is noted even when the answer is false.
    if (record)
        m_userSwitch.NoteRdpRecord(record);
    return needed;
}

bool CKovMSService::IsTunnelGatewayInExtList() {
    KOV_DEBUG("IsTunnelGatewayInExtList\n");
    std::shared_ptr<CKovPortalCfg> cfg = GetPortalConfig();
    if (!cfg || cfg->GetGatewayCount() == 0) {
        KOV_ERROR("No portal config\n");
        return false;
    }
    int networkType = m_location.Kind();
    CKovGateway* best = m_gwList ? m_gwList->m_pBestGateway : nullptr;
    bool connected = IsVPNConnected();
    KOV_DEBUG("m_bOnDemand is %d, m_dwNetworkType is %d %ssexternal, best gateway is %sNULL, tunnel is %sconnected.\n",
              IsOnDemand() ? 1 : 0, networkType, networkType == KOV_NETWORK_EXTERNAL ? "" : "not ",
              best ? "not " : "", connected ? "" : "not ");
    // Off an external network and without on-demand the configuration is not consulted: the answer
    // is false even with a tunnel up.
    if ((IsOnDemand() || networkType == KOV_NETWORK_EXTERNAL) && best && connected) {
        bool matched = false;
        for (int i = 0; i < cfg->GetGatewayCount(); ++i) {
            const CKovCfgGateway* entry = cfg->GetGatewayEntry(i);
            // Hosts are compared byte for byte, so another letter case, or an address in place of
            // a name, counts as a different gateway.
            if (entry && entry->GetHost() && std::strcmp(best->GetHost(), entry->GetHost()) == 0) {
                KOV_INFO("Existing tunnel gateway is still in the new config\n");
                m_gwList->ReparseExtGatewayList(cfg.get());
                matched = true;
            }
        }
        if (!matched)
            KOV_INFO("Existing tunnel is not in the new config\n");
        return matched;
    }
    KOV_INFO("No existing tunnel\n");
    return false;
}

// With checkOnly the stored period is used, after a range check; otherwise the period is taken
// afresh from the pre-logon rename timeout and stored. Both paths end in the same elapsed-time
// test.
bool CKovMSService::IsInRDPGracePeriod(bool checkOnly) {
    int gracePeriod = m_userSwitch.GracePeriod();
    if (checkOnly) {
        if (gracePeriod == 0) {
            KOV_DEBUG("Grace period is 0\n");
            return false;
        }
        if (gracePeriod > KOV_GRACE_PERIOD_MAX) {
            KOV_ERROR("Invalid m_nGracePeriod value %d\n", gracePeriod);
            return false;
        }
    } else {
        bool disabled = IsDisabled();
        bool connected = IsVPNConnected();
        KOV_DEBUG("bDisabled %d, IsVPNConnected() %d, m_userName %s\n", disabled ? 1 : 0, connected ? 1 : 0,
                  m_user.m_userName);
        if (disabled && connected && std::strcmp(m_user.m_userName, "pre-logon") == 0) {
            KOV_DEBUG("Qv is disabled and prelogon tunnel is connected\n");
            return false;
        }
        bool justLoggedIn = IsUserJustLoginInPrelogon();
        const int renameTimeout = m_userSwitch.PrelogonRenameTimeout();
        // A timeout of -1 right after a pre-logon login means no time limit: it answers true
        // without looking at the clock and leaves the stored period as it was. A timeout of 0, or
        // a missing login, answers false.
        if (renameTimeout < 1 || !justLoggedIn) {
            if (renameTimeout == -1 && justLoggedIn) {
                KOV_DEBUG("Prelogon allows rename timeout -1\n");
                return true;
            }
            KOV_DEBUG("Prelogon does not allow rename timeout\n");
            return false;
        }
        gracePeriod = renameTimeout;
        m_userSwitch.SetGracePeriod(gracePeriod);
        KOV_DEBUG("Prelogon allows rename timeout %d second.\n", gracePeriod);
    }
    long long last = static_cast<long long>(m_userSwitch.LastSwitchTime());
    long long now = static_cast<long long>(m_monitors.now());
    KOV_DEBUG("Now is %lld, last user login time is %lld\n", now, last);
    long long delta = now - last;
    KOV_DEBUG("tDelta is %lld, grace period is %d\n", delta, gracePeriod);
    // The limit is inclusive: with a period of 30 and a last switch at 1000, 1030 is still inside
    // and 1031 is not.
    return delta <= gracePeriod;
}
