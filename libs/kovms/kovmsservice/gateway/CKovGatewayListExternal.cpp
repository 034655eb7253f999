// External gateway discovery: the device is outside the company network, so
// the portal's external gateways are measured (one thread per gateway, see
// CKovGatewayListMeasure.cpp), one is picked by weight and the tunnel is
// created to it, falling back to the next pick while the platform allows it.
// A single external gateway is connected directly, and a pending manual
// choice of the user replaces the whole measurement.
#include <cstring>
#include <mutex>
#include <string>

#include "tunnel/CControlManager.h"
#include "gateway/CKovGateway.h"
#include "gateway/kov_gateway_cutoff.h"
#include "gateway/CKovGatewayList.h"
#include "gateway/kov_gateway_host.h"
#include "gateway/kov_traffic_enforcer.h"
#include "config/CKovPortalCfg.h"
#include "gateway/kov_gateway_discovery.h"
#include "kov_credential_store.h"
#include "kov_log.h"
#include "kovplatform/event.h"

namespace {

const char* ipv_digit(bool ipv6) {
    return ipv6 ? "6" : "4";
}

}  // namespace

// The VPN event before a tunnel is created; its failure is recorded on the
// gateway and the tunnel is tried all the same.
void kov_run_pre_vpn_connect(IKovGatewayHost* host, CKovGateway* gateway) {
    // A null host skips the event and counts as a failed one, so the error is recorded on the
    // gateway. The gateway itself must not be null, since both branches write to it.
    if (host && host->RunVpnEvent("pre-vpn-connect"))
        gateway->ClearVpnEventError("pre-vpn-connect");
    else
        gateway->SetVpnEventError("pre-vpn-connect");
}

// The family the gateway has not chosen has an address text to switch to.
bool kov_other_family_has_address(const CKovGateway* gateway) {
    // Only the texts are looked at here; whether the address can be reached shows later, when the
    // client IP is looked up for it.
    if (gateway->m_bUseIpv6)
        return gateway->m_pszIPv4Address != nullptr && gateway->m_pszIPv4Address[0] != '\0';
    const char* v6 = gateway->m_pszIPv6Address;
    // A pair of brackets with nothing between them counts as no address: "[]" gives false,
    // "[2001:db8::1]" gives true.
    return v6 && v6[0] && std::strcmp(v6, "[]") != 0;
}

// Without a service the answer is false, which callers take as a preference for IPv4.
bool CKovGatewayList::ServicePrefersIpv6() const {
    return m_service && m_service->Portal().Address().UseIpv6();
}

uint32_t CKovGatewayList::CutoffSeconds() const {
    if (!m_service)
        return kDefaultCutoffSeconds;
    // The local shared pointer keeps the configuration alive while the cutoff is read. With no
    // configuration the default applies, as it does with no service.
    std::shared_ptr<CKovPortalCfg> cfg = m_service->Portal().Config();
    return cfg ? cfg->m_nCutoffTime : kDefaultCutoffSeconds;
}

// Returns nonzero when a tunnel was created and also when there are no external gateways at all,
// so a result of 1 does not prove that a tunnel exists.
int CKovGatewayList::DiscoverExternal() {
    SetNetworkType(KOV_NETWORK_EXTERNAL);
    // The earlier choice is dropped before anything else. The manual branch below takes a set
    // m_pBestGateway as success, so one left from the last discovery would be reported as a new
    // connection.
    if (m_pBestGateway) {
        m_pBestGateway->m_bBestGateway = 0;
        m_pBestGateway = nullptr;
    }
    m_bInvalidFormat = false;

    const int count = GetExternalCount();
    if (count <= 0) {
        KOV_DEBUG("Gateway count is 0 for %s network.\n", "external");
        return 1;
    }
    const uint32_t cutoff = CutoffSeconds();
    KOV_DEBUG("Discover external gateway: gateway count is %d, cutoff time is %d, bJustResumed=%d\n", count,
              static_cast<int>(cutoff), g_bJustResumed.load() ? 1 : 0);
    // Falling back to another gateway is allowed until the platform has the
    // tunnel's transport.
    if (CControlManager* manager = g_controlManager)
        manager->m_bFallbackAllowed = true;

    CString manual;
    if (m_service && m_service->GatewayChoice().TakePendingManual(manual)) {
        KOV_INFO("Connect to manual gateway %s in network discovery\n", manual.c_str());
        m_service->ConnectManualGateway(manual.c_str());
        // The outcome is read from m_pBestGateway, which was cleared above: if it is set by now,
        // the discovery counts as successful.
        return m_pBestGateway ? 1 : 0;
    }

    {
        // The measured order of an earlier discovery must not show up in this one. The braces
        // release the lock before the discovery itself, which can run for long and takes the lock
        // again in ReportSelection.
        std::lock_guard lock(m_lock);
        m_sorted.clear();
    }
    if (count == 1)
        return DiscoverSingleExternal();
    return DiscoverSeveralExternal(cutoff);
}

// Finds a client IP, changing the address family at most once, then applies the manual and region
// exclusions, and only then creates the tunnel. A failed tunnel may be tried once more over the
// other family.
int CKovGatewayList::DiscoverSingleExternal() {
    CKovGateway* gateway = GetExternalGateway(0);
    const char* host = gateway->GetHost();
    // Nothing is measured, so the measured order stays empty.
    KOV_DEBUG("One external gateway %s, priority=%d, manual is %d\n", host, gateway->m_nPriority,
              gateway->m_bManual);
    // Read once and compared with m_bUseIpv6 throughout: when the two differ, the gateway is
    // already off the preferred family and no further switch is made.
    const bool preferIpv6 = ServicePrefersIpv6();

    // A missing client IP is not final in itself. With a proxy, or with no other address to switch
    // to, the tunnel is still tried below with the family unchanged.
    if (!gateway->GetClientIpForGateway(gateway->m_bUseIpv6 != 0)) {
        KOV_DEBUG("Failed to get client ip for gateway %s.\n", host);
        if (gateway->HasProxy()) {
            KOV_DEBUG("ignore it because proxy present\n");
        } else if ((gateway->m_bUseIpv6 != 0) != preferIpv6) {
            KOV_DEBUG("Already tried with ipv%s\n", ipv_digit(gateway->m_bUseIpv6 != 0));
            return 0;
        } else if (kov_other_family_has_address(gateway)) {
            // This switch also rules out the retry at the end. With IPv6 preferred the flag goes
            // from 1 to 0, so the later comparison with the preference finds a difference and
            // returns the first tunnel result as it is.
            gateway->m_bUseIpv6 = gateway->m_bUseIpv6 ? 0 : 1;
            if (!gateway->GetClientIpForGateway(gateway->m_bUseIpv6 != 0)) {
                KOV_DEBUG("Failed to get client ip for gateway %s.\n", host);
                return 0;
            }
        } else {
            KOV_DEBUG("Skip setting to use %s\n", gateway->m_bUseIpv6 ? "ipv4" : "ipv6");
        }
    }

    // A manual gateway with priority 0 is left out of automatic selection even when it is the only
    // one; ReportSelection skips such gateways by the same test.
    if (gateway->m_bManual && gateway->m_nPriority == 0) {
        KOV_DEBUG("One external gateway is manual only\n");
        return 0;
    }
    if (gateway->m_nPriority == -2) {
        KOV_DEBUG("One external gateway and the priority is -2, region does not match\n");
        return 0;
    }

    // Runs after the exclusions, so the event is not raised for a gateway that will not be tried.
    kov_run_pre_vpn_connect(m_service, gateway);
    int result = gateway->CreateTunnelToGateway();
    // The other family is considered only after a failure on the preferred one; a gateway that was
    // switched above has used up its change.
    if (result || (gateway->m_bUseIpv6 != 0) != preferIpv6)
        return result;
    if (gateway->m_bInvalidUserCredential) {
        KOV_DEBUG("Do not retry other ip%s for invalid gateway credential\n", preferIpv6 ? "v4" : "v6");
        return result;
    }
    // The address needed is that of the family not preferred: the IPv4 remote host when IPv6 is
    // preferred, otherwise the IPv6 one. These are other fields than those
    // kov_other_family_has_address reads.
    const bool otherRemote =
        preferIpv6 ? (gateway->m_pszRemoteHost && gateway->m_pszRemoteHost[0]) : gateway->m_szRemoteHostV6[0] != '\0';
    if (!otherRemote) {
        KOV_DEBUG("Do not retry ipv%s. The remote host does not exists.\n", ipv_digit(!preferIpv6));
        return result;
    }
    // The new family stays set on the gateway whatever the second attempt gives. The
    // pre-vpn-connect event is not run again for it.
    gateway->m_bUseIpv6 = gateway->m_bUseIpv6 ? 0 : 1;
    KOV_DEBUG("Retry with ipv%s\n", ipv_digit(gateway->m_bUseIpv6 != 0));
    return gateway->CreateTunnelToGateway();
}

int CKovGatewayList::DiscoverSeveralExternal(uint32_t /*cutoffSeconds*/) {
    CKovGateway* preferred = nullptr;
    // When measuring fails, nothing is connected or reported. Otherwise preferred may still be
    // null, which ConnectMeasuredGateway allows for.
    if (!MeasureExternalGateways(preferred))
        return 0;
    const int result = ConnectMeasuredGateway(preferred);
    // Comes after the connection attempts because the event log line is written only for a created
    // tunnel, while the debug table is written either way.
    ReportSelection(result != 0);
    return result;
}

// Asked after each pick and before the tunnel is begun, so that a new discovery request or a
// service shutdown is not held up by another connection attempt.
bool CKovGatewayList::StopAfterPick() const {
    if (m_service && m_service->DiscoveryTrigger().Asked()) {
        KOV_DEBUG("Need to do network discovery. Skip this one.\n");
        return true;
    }
    if (m_service && m_service->Signals().Quitting()) {
        KOV_DEBUG("Got thread quit event after picking up external gateway.\n");
        return true;
    }
    return false;
}

// Does nothing unless the user canceled at this gateway and a last error text exists.
void CKovGatewayList::TellSignInEnded(const CKovGateway& gateway) {
    if (!m_service || !gateway.m_bUserCanceled)
        return;
    // Its prompt ended the sign-in: the last error names why.
    const CString cause = m_service->AgentNotifier().GetLastError();
    if (!cause.IsEmpty())
        m_service->NotifyGatewayFailure("external", gateway.GetHost(), cause.c_str(), nullptr);
}

// Connects to the first pick, then keeps picking and connecting until a tunnel stands or a stop
// condition holds. The gateway variable follows the current attempt, so after the loop it names
// the one that connected.
int CKovGatewayList::ConnectMeasuredGateway(CKovGateway* preferred) {
    int index = PickGatewayBaseOnWeight();
    // A negative index means that no gateway could be picked.
    if (index < 0 || StopAfterPick())
        return 0;
    CKovGateway* gateway = GetExternalGateway(index);
    bool fellBack = false;
    // There is a preferred gateway but the pick is another one, so the fallback has begun before
    // any tunnel is tried. The flag matters only if a tunnel is created in the end.
    if (preferred && gateway != preferred) {
        KOV_DEBUG("pg, connection failed, fall back now!\n");
        fellBack = true;
    }
    kov_run_pre_vpn_connect(m_service, gateway);
    int result = gateway->CreateTunnelToGateway();
    if (!result && gateway == preferred) {
        KOV_DEBUG("pg, create vpn tunnel failed, fall back now!\n");
        fellBack = true;
    }

    CControlManager* manager = g_controlManager;
    // Without a manager the type is 15, which counts as mobile, so the credential stop at the end
    // of the loop does not apply.
    const int osType = manager ? manager->GetOsType() : 15;
    const bool mobile = osType == 15 || osType == 17 || osType == 18 || osType == 19;
    int attempts = 0;
    while (!result) {
        // The attempt limit bounds the loop whatever the picks return: with three external
        // gateways, at most three further picks follow the first connection.
        if ((manager && !manager->IsTunnelFallbackAllowed()) || (m_service && m_service->AgentNotifier().GetLocalSystemError()) ||
            attempts >= GetExternalCount())
            break;
        if (m_service && m_service->TrafficEnforcer().IsQuarantineBlock()) {
            KOV_DEBUG("Device is quarantine blocked\n");
            break;
        }
        if (m_service && m_service->DiscoveryTrigger().Asked()) {
            KOV_DEBUG("Network discover event is set. Do not picking up next gateway\n");
            break;
        }
        ++attempts;
        // The gateway that failed takes no part in the next pick.
        gateway->m_nResponseTime = -1;
        // Picks again among the gateways left, now that the failed one has been marked with -1;
        // ReportSelection will show that value for it as well.
        index = PickGatewayBaseOnWeight();
        if (index < 0 || StopAfterPick())
            break;
        // Must come before gateway is reassigned, as it concerns the one that just failed. It is
        // not reached when the loop stops for lack of a next pick.
        TellSignInEnded(*gateway);
        gateway = GetExternalGateway(index);
        kov_run_pre_vpn_connect(m_service, gateway);
        result = gateway->CreateTunnelToGateway();
        // With portal status 2 on a client that is not mobile, a bad credential ends the fallback.
        // The test follows only the attempts made in this loop, so a failure of the first pick
        // still allows one more gateway.
        if (!result && m_service &&
            (m_service->Credentials().m_bUserCredentialInvalid.load() || gateway->m_bInvalidUserCredential) &&
            m_service->Portal().Status() == 2 && !mobile) {
            KOV_DEBUG("Tunnel not created, invalid user credential or format, using cached portal, not iOS. Break.\n");
            break;
        }
    }
    if (!result && attempts >= 2)
        KOV_DEBUG("Tunnel creation failed after multiple gateways were tried\n");
    // The user hears about the preferred gateway only once a tunnel stands after a fallback; if
    // all attempts failed, no such notice is given here.
    if (result && fellBack && preferred) {
        KOV_DEBUG("pg, preferred gateway did not connect and other gateway connect success!\n");
        if (m_service) {
            m_service->NotifyGatewayFailure("preferred", preferred->m_szDescription,
                                            m_service->AgentNotifier().GetLastError().c_str(),
                                            "Connecting to Best Available gateway.");
            m_service->EventLog().Info(
                "Could not connect to preferred gateway: %s. Connecting to the best available gateway.\n",
                preferred->m_szDescription);
        }
    }
    KOV_DEBUG("before save last connected gateway %s\n", kov_last_connected_gateway().c_str());
    // A failed discovery leaves the previously saved gateway in place.
    if (result) {
        kov_set_last_connected_gateway(gateway->GetHost());
        KOV_DEBUG("save last connected gateway %s\n", kov_last_connected_gateway().c_str());
    }
    return result;
}

void CKovGatewayList::ReportSelection(bool tunnelCreated) {
    KOV_DEBUG("=========== Sorting result =============\n");
    {
        // The lock covers only the walk over the measured order and is released before the event
        // log is written.
        std::lock_guard lock(m_lock);
        for (size_t i = 0; i < m_sorted.size(); ++i) {
            const CKovGateway* gateway = m_sorted[i];
            if (!gateway) {
                KOV_DEBUG("m_ppSortedGatewayItem[%d] is NULL.\n", static_cast<int>(i));
                continue;
            }
            if (gateway->m_bManual && gateway->m_nPriority == 0)
                continue;
            KOV_DEBUG("%s \t\t%dms\n", gateway->GetHost(), gateway->m_nResponseTime);
        }
    }
    KOV_DEBUG("========================================\n");
    if (!tunnelCreated || !m_service)
        return;
    m_service->EventLog().Line(false, kov_selection_summary(*this).c_str());
}

// Lists the measured gateways and keeps the text within 2047 characters. One gateway gives
// "gw-a(1-20-35-100), ", whose comma becomes a full stop, so the line ends with ". " and a line
// feed.
std::string kov_selection_summary(const CKovGatewayList& list) {
    constexpr size_t kBuffer = 2048;
    std::string text = "Gateway selection(Priority-TCP-SSL-Weight): ";
    for (int i = 0; i < list.GetExternalCount(); ++i) {
        const CKovGateway* gateway = list.GetExternalGateway(i);
        // Once the text has reached 2047 characters, further gateways are left out; an item that
        // crosses the limit is cut below.
        if (!gateway->m_bMeasured || text.size() >= kBuffer - 1)
            continue;
        CString item;
        item.Format("%s(%d-%d-%d-%d), ", gateway->m_szDescription, gateway->m_nPriority, gateway->m_nTcpConnectTime,
                    gateway->m_nHandshakeTime, gateway->m_nSelectionWeight);
        text += item.c_str();
    }
    if (text.size() > kBuffer - 1)
        text.resize(kBuffer - 1);
    // A text of 2046 characters is cut to 2045, and the two closing characters bring it to 2047.
    if (text.size() >= kBuffer - 2) {
        // A full buffer ends with the full stop and the line feed.
        text.resize(kBuffer - 3);
        text += ".\n";
        return text;
    }
    // The separator is two characters long, so its comma is next to last. With no gateway
    // measured, the heading's colon stands there instead and only the line feed is added.
    if (text.size() >= 2 && text[text.size() - 2] == ',')
        text[text.size() - 2] = '.';
    text += "\n";
    return text;
}
