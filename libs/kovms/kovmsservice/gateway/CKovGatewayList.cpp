/*
 * Owns the gateways of the current user in two arrays, internal and external, and keeps plain
 * pointers into them for the best gateway, the old gateway and the measured order. ParseCfg fills
 * the arrays from the portal configuration, ReparseExtGatewayList swaps the external one under a
 * running session, and CopyFrom makes an independent list. Wherever gateways are freed, the
 * pointers to them, including the control manager's, are dropped or redirected first. Disconnect
 * can turn the best gateway into the old one, whose logout LogoutGateways then tries again. The
 * list lock is recursive because these methods call one another while holding it.
 */
#include "gateway/CKovGatewayList.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "tunnel/CControlManager.h"
#include "gateway/CKovGateway.h"
#include "gateway/kov_gateway_host.h"
#include "tunnel/CKovMSVpn.h"
#include "config/CKovPortalCfg.h"
#include "kov_certificate_state.h"
#include "kov_log.h"
#include "kov_util.h"
#include "kov_user_identity.h"

namespace {

// Disconnect compares its reason with this text exactly, so whoever ends a session for inactivity
// has to pass the same words for the user to see the message below.
constexpr char kIdleTimeoutReason[] = "VPN idle timeout";
constexpr char kIdleTimeoutMessage[] = "Your Tavro session has ended due to inactivity.";

// Frees the gateways but knows nothing of pointers kept elsewhere; those have to be dropped before
// the call.
void delete_all(std::vector<CKovGateway*>& gateways) {
    for (CKovGateway* gateway : gateways)
        delete gateway;
    gateways.clear();
}

// A null pointer is never contained. The gateway asked about is compared by address and not
// dereferenced.
bool contains(const std::vector<CKovGateway*>& gateways, const IKovTunnelGateway* gateway) {
    return gateway && std::find(gateways.begin(), gateways.end(), gateway) != gateways.end();
}

}  // namespace

CKovGatewayList::CKovGatewayList(IKovGatewayHost* service) : m_service(service) {}

CKovGatewayList::~CKovGatewayList() {
    Clear();
}

// Has to run while the gateways still exist, before delete_all. It nulls a pointer only when its
// target is among those going, so a best gateway in the other array survives. The measured order
// is not touched here; both callers clear it themselves.
void CKovGatewayList::ForgetGateways(const std::vector<CKovGateway*>& going) {
    // The control manager's gateway must not outlive the gateway it names.
    if (CControlManager* manager = g_controlManager; manager && contains(going, manager->m_gateway))
        manager->m_gateway = nullptr;
    if (contains(going, m_pBestGateway))
        m_pBestGateway = nullptr;
    if (contains(going, m_pOldGateway))
        m_pOldGateway = nullptr;
}

// Both arrays are forgotten before either is freed, so at no moment does the control manager name
// a deleted gateway. The manual-only and invalid-format flags are not reset here.
void CKovGatewayList::Clear() {
    std::lock_guard lock(m_lock);
    ForgetGateways(m_internal);
    ForgetGateways(m_external);
    delete_all(m_internal);
    delete_all(m_external);
    ++m_nGeneration;
    m_sorted.clear();
    m_pBestGateway = nullptr;
    m_pOldGateway = nullptr;
    m_nNetworkType = KOV_NETWORK_UNKNOWN;
    m_strUserName.Empty();
}

// Copying a list onto itself has to stop here, since the Clear below would empty the source before
// it is read.
void CKovGatewayList::CopyFrom(const CKovGatewayList& source) {
    if (&source == this)
        return;
    // Both locks are taken together by an algorithm that avoids deadlock, so two lists copied into
    // each other at once cannot block for good. Clear then takes this list's lock a second time,
    // which the recursive mutex allows.
    std::scoped_lock lock(m_lock, source.m_lock);
    Clear();
    m_service = source.m_service;
    m_nNetworkType = source.m_nNetworkType;
    m_bInvalidFormat = source.m_bInvalidFormat;
    // Each copy has texts of its own; one that cannot be made is left out
    // (a half copy would send to a gateway without its session).
    auto copy = [this, &source](const CKovGateway* from, std::vector<CKovGateway*>& into) -> CKovGateway* {
        auto* gateway = new (std::nothrow) CKovGateway();
        if (!gateway || !gateway->FullClone(*from)) {
            KOV_ERROR("Cannot copy gateway %s\n", from->GetHost());
            delete gateway;
            return nullptr;
        }
        // The copy drops the host it may have got from the source and is attached through this
        // list's service; without a service it stays without a host.
        gateway->m_host = nullptr;
        if (m_service)
            m_service->AttachGateway(*gateway);
        into.push_back(gateway);
        // The source's pointers are translated by address: the copy of its best gateway becomes
        // the best gateway here. If that copy could not be made, the pointer stays null from
        // Clear.
        if (from == source.m_pBestGateway) {
            m_pBestGateway = gateway;
            gateway->m_bBestGateway = 1;
        } else if (from == source.m_pOldGateway) {
            m_pOldGateway = gateway;
        }
        return gateway;
    };
    for (const CKovGateway* gateway : source.m_internal)
        copy(gateway, m_internal);
    // Pairs each external original with its copy, so that the measured order can be translated.
    // With externals A, B, C and the order C, A, the new order holds the copies of C and A; if C
    // could not be copied, only that of A.
    std::vector<std::pair<const CKovGateway*, CKovGateway*>> copies;
    for (const CKovGateway* gateway : source.m_external)
        if (CKovGateway* made = copy(gateway, m_external))
            copies.emplace_back(gateway, made);
    // The measured order, in the copies.
    for (const CKovGateway* sorted : source.m_sorted)
        for (const auto& [from, made] : copies)
            if (from == sorted)
                m_sorted.push_back(made);
}

void CKovGatewayList::SetNetworkType(int type) {
    std::lock_guard lock(m_lock);
    m_nNetworkType = type;
}

int CKovGatewayList::GetNetworkType() const {
    std::lock_guard lock(m_lock);
    return m_nNetworkType;
}

// The list takes ownership without looking for null or duplicates. The gateway has to be a valid
// one that is not in the list yet, because delete_all deletes once per entry.
void CKovGatewayList::AddExternalGateway(CKovGateway* gateway) {
    std::lock_guard lock(m_lock);
    m_external.push_back(gateway);
}

// The order can never grow longer than the external array: with three external gateways a fourth
// append is refused. The membership test also turns away a pointer that is not in the current
// array.
bool CKovGatewayList::AppendSorted(CKovGateway* gateway) {
    std::lock_guard lock(m_lock);
    if (!contains(m_external, gateway) || m_sorted.size() >= m_external.size())
        return false;
    m_sorted.push_back(gateway);
    return true;
}

int CKovGatewayList::GetSortedCount() const {
    std::lock_guard lock(m_lock);
    return static_cast<int>(m_sorted.size());
}

// An index outside the order gives null, unlike GetExternalGateway, whose at() throws. The lock
// ends with the call, so the pointer is good only as long as the array is not rebuilt.
CKovGateway* CKovGatewayList::GetSortedGateway(int i) const {
    std::lock_guard lock(m_lock);
    return i >= 0 && static_cast<size_t>(i) < m_sorted.size() ? m_sorted[static_cast<size_t>(i)] : nullptr;
}

// The length is capped before the string is made, so a name of 5000 characters is kept as its
// first 4608. Without a service the name is empty.
void CKovGatewayList::TakeUserName() {
    const char* user = m_service ? m_service->UserIdentity().GetUserName() : "";
    m_strUserName = std::string(user, strnlen(user, KOV_GWLIST_USER_NAME_MAX)).c_str();
    KOV_DEBUG("Parse gateway list for user %s\n", m_strUserName.c_str());
}

// Fills out and leaves the list's own arrays alone, so a caller can build a replacement beside the
// array in use. On failure the gateways made so far are freed and out is empty again.
bool CKovGatewayList::BuildExternal(CKovPortalCfg* cfg, bool resolveAll, std::vector<CKovGateway*>& out,
                                    bool& allManualOnly) {
    const int count = cfg->GetExternalGatewayCount();
    const int first = cfg->GetInternalGatewayCount();
    const bool preferIpv6 = m_service && m_service->Portal().Address().UseIpv6();
    allManualOnly = true;
    for (int i = 0; i < count; ++i) {
        // The configuration numbers internal gateways first and external ones after them. With 2
        // internal and 3 external gateways this reads entries 2, 3 and 4.
        const CKovCfgGateway* entry = cfg->GetGatewayEntry(first + i);
        auto* gateway = new (std::nothrow) CKovGateway();
        if (!gateway || !entry) {
            KOV_ERROR("m_egws = new CKovGateway[m_egwCnt] assertion failed with error %d!\n", errno);
            delete gateway;
            delete_all(out);
            return false;
        }
        if (m_service)
            m_service->AttachGateway(*gateway);
        gateway->m_bUseIpv6 = gateway->m_bUseIpv6Actual = preferIpv6 ? 1 : 0;
        // At parse time only the first gateway's host is resolved; the
        // others are resolved when they are measured.
        gateway->ParseCfg(entry, resolveAll || i == 0);
        // One positive priority is enough: priorities 0, 0 and 3 give false.
        if (gateway->m_nPriority > 0)
            allManualOnly = false;
        out.push_back(gateway);
    }
    return true;
}

// A null configuration is refused before Clear, so the present list survives it. If the external
// gateways cannot be built, the result is -1 with the external array empty, while internal
// gateways already selected stay.
int CKovGatewayList::ParseCfg(CKovPortalCfg* cfg) {
    if (!cfg) {
        KOV_ERROR("pCfg assertion failed with error %d!\n", errno);
        return -1;
    }
    Clear();
    std::lock_guard lock(m_lock);
    TakeUserName();
    SelectInternalGateways(cfg);
    if (cfg->GetExternalGatewayCount() <= 0) {
        // The flag keeps what the previous configuration left.
        if (m_bAllExternalManualOnly)
            KOV_DEBUG("All external gateways are manual only\n");
        return 0;
    }
    bool allManualOnly = true;
    if (!BuildExternal(cfg, false, m_external, allManualOnly))
        return -1;
    // Stored only after a complete build; a failed one leaves the former flag.
    m_bAllExternalManualOnly = allManualOnly;
    // Room for the most that AppendSorted accepts, so the measuring threads' appends need no
    // reallocation.
    m_sorted.reserve(m_external.size());
    if (m_bAllExternalManualOnly)
        KOV_DEBUG("All external gateways are manual only\n");
    return 0;
}

// The new array is built completely before the present one is touched, so each -1 return leaves
// the gateways and the running session in place. All hosts are resolved here, because the best
// gateway can turn up at any position.
int CKovGatewayList::ReparseExtGatewayList(CKovPortalCfg* cfg) {
    std::lock_guard lock(m_lock);
    CKovGateway* best = m_pBestGateway;
    if (!best) {
        KOV_ERROR("m_pBestGateway assertion failed with error %d!\n", errno);
        return -1;
    }
    if (!cfg) {
        KOV_ERROR("pCfg assertion failed with error %d!\n", errno);
        return -1;
    }
    TakeUserName();
    std::vector<CKovGateway*> fresh;
    bool allManualOnly = true;
    if (!BuildExternal(cfg, true, fresh, allManualOnly))
        return -1;

    // The best gateway is found again by its exact host text, and the first match wins. An entry
    // without a host is never matched.
    CKovGateway* restored = nullptr;
    for (CKovGateway* gateway : fresh)
        if (best->m_pszHost && gateway->m_pszHost && std::strcmp(best->m_pszHost, gateway->m_pszHost) == 0) {
            restored = gateway;
            break;
        }
    if (restored) {
        KOV_DEBUG("Restore gateway %s\n", restored->GetHost());
        // The new entry takes the session with texts of its own, so the
        // former best gateway goes with the old array like any other.
        if (!restored->Clone(*best, true, true))
            KOV_ERROR("Cannot hand the session of gateway %s over\n", best->GetHost());
        restored->m_bBestGateway = 1;
        // The control manager and the tunnel hold gateway pointers of their own. Both have to name
        // the new entry before the old array is deleted below, or they would go on using a freed
        // gateway.
        if (CControlManager* manager = g_controlManager) {
            if (manager->m_gateway == best)
                manager->m_gateway = restored;
            manager->WithTunnel([&](CKovMSVpn* vpn) {
                if (vpn) {
                    KOV_DEBUG("Update VPN gateway config\n");
                    vpn->m_gateway = restored;
                }
            });
        }
    } else {
        // Not expected from the callers; the list keeps no pointer into the
        // array that goes.
        KOV_WARN("Gateway %s is not in the new gateway list\n", best->GetHost());
    }
    // The order matters: the old gateways are moved aside, each pointer of the list is cleared or
    // set to the new entry, and only then are they deleted. Without a restored gateway,
    // ForgetGateways is still needed for the control manager's pointer, which the branch above did
    // not redirect.
    std::vector<CKovGateway*> old = std::move(m_external);
    m_external = std::move(fresh);
    m_sorted.clear();
    m_sorted.reserve(m_external.size());
    m_pOldGateway = nullptr;
    m_pBestGateway = restored;
    if (!restored)
        ForgetGateways(old);
    delete_all(old);
    return 0;
}

// Gateways and entries are paired by position, not by host, so the configuration has to list the
// external gateways in the order the array was built from. Where the counts differ the smaller one
// rules: 5 entries and 3 gateways update 3. A null entry leaves its gateway's priority as it is.
void CKovGatewayList::ReparsePriority(CKovPortalCfg* cfg) {
    if (!cfg)
        return;
    std::lock_guard lock(m_lock);
    const CString region = m_service ? m_service->Portal().RegionCode() : CString();
    const int first = cfg->GetInternalGatewayCount();
    const int count = std::min(cfg->GetExternalGatewayCount(), static_cast<int>(m_external.size()));
    for (int i = 0; i < count; ++i) {
        const CKovCfgGateway* entry = cfg->GetGatewayEntry(first + i);
        if (!entry)
            continue;
        CKovGateway* gateway = m_external[static_cast<size_t>(i)];
        KOV_DEBUG("reparse config for gateway %s\n", gateway->m_szDescription);
        // A gateway without region rules keeps its priority, as when the
        // configuration was parsed.
        if (entry->m_nRegions == 0) {
            gateway->m_nPriority = entry->m_iPriority;
            continue;
        }
        // The region rules on a copy of the entry.
        CKovCfgGateway rules;
        // The entry's own priority goes in beside its region rules, so the calculation starts from
        // the configured value and not from what an earlier region gave this gateway.
        rules.m_iPriority = entry->m_iPriority;
        for (uint32_t r = 0; r < entry->m_nRegions; ++r)
            rules.AddRegionPriority(entry->GetRegionName(r), entry->GetRegionPriority(r));
        gateway->m_nPriority = rules.GetPriorityBaseOnRegion(region.c_str());
    }
}

// On an external network only the best gateway is told, and having none, or one whose certificate
// is not verified, counts as success with nothing sent. An unknown network gives false. The list
// lock is released again before the first request goes out.
bool CKovGatewayList::SendMessageToGateways(const char* timestamp, const char* reason) {
    auto send = [&](CKovGateway* gateway) {
        bool sent = gateway->SendMessageToGateway("Agent Disable", timestamp, reason) != 0;
        KOV_DEBUG("SendAgentDisableMsgToGateway %s returns %s.\n", gateway->GetHost(), sent ? "TRUE" : "FALSE");
        return sent;
    };
    const int kind = GetNetworkType();
    if (kind == KOV_NETWORK_EXTERNAL) {
        KOV_DEBUG("external network.\n");
        CKovGateway* best = m_pBestGateway;
        if (!best || !best->IsServerCertVerified())
            return true;
        return send(best);
    }
    if (kind == KOV_NETWORK_INTERNAL) {
        KOV_DEBUG("internal network.\n");
        bool result = true;
        // A failure does not end the loop, so the remaining verified gateways are still told. Only
        // the best gateway's failure changes the result: if another one of three refuses, the
        // answer is still true.
        for (CKovGateway* gateway : m_internal) {
            if (!gateway->IsServerCertVerified())
                continue;
            if (!send(gateway) && gateway == m_pBestGateway)
                result = false;
        }
        return result;
    }
    KOV_DEBUG("unknown network.\n");
    return false;
}

// Worked out from the present priorities, so it follows ReparsePriority, which does not update the
// flag m_bAllExternalManualOnly. An empty external array gives true.
bool CKovGatewayList::IsAllExternalManualOnly() const {
    std::lock_guard lock(m_lock);
    for (const CKovGateway* gateway : m_external)
        if (gateway->m_nPriority != 0)
            return false;
    return true;
}

bool CKovGatewayList::HasInvalidUserCredential() const {
    std::lock_guard lock(m_lock);
    // Internal and unknown networks look at the internal gateways.
    const auto& gateways = m_nNetworkType != KOV_NETWORK_EXTERNAL ? m_internal : m_external;
    for (const CKovGateway* gateway : gateways)
        if (gateway->m_bInvalidUserCredential) {
            KOV_DEBUG("NetworkDiscoverThread: invalid user credential for gateway %s, using cached portal, no logged "
                      "on gateway.\n",
                      gateway->GetHost());
            return true;
        }
    return false;
}

// Needs a service, which is used unchecked. The request lock is held to the end, and the discovery
// serial is raised even when there is no best gateway to disconnect.
void CKovGatewayList::Disconnect(int logoutOrByUser, const char* reason) {
    CKovRequestLockGuard request(m_service->Signals().RequestLock());
    m_service->DiscoveryTrigger().RaiseSerial();
    CKovGateway* best = m_pBestGateway;
    KOV_DUMP("m_pBestGateway is %sNULL.\n", best ? "not " : "");
    if (!best)
        return;
    CControlManager* manager = g_controlManager;
    KOV_DEBUG("m_msp->IsVPNConnected() is %d, CControlManager::GetInstance()->IsInRetry() is %d\n",
              m_service->AgentNotifier().IsVPNConnected() ? 1 : 0,
              manager && manager->WithTunnel([](CKovMSVpn* vpn) { return vpn && vpn->IsInRetry(); }) ? 1 : 0);
    best->Disconnect(logoutOrByUser, reason);
    best->m_bBestGateway = 0;
    if (reason && std::strcmp(reason, kIdleTimeoutReason) == 0)
        best->ShowGatewayErrorOnClient(kIdleTimeoutMessage, 0, nullptr);
    // Read only after the disconnect: a flag that is still set means the logout did not go
    // through, so the gateway is kept for LogoutGateways to try again. Otherwise an earlier old
    // gateway is forgotten too. The gateway itself stays in its array either way.
    if (best->m_bLoggedIn) {
        KOV_DEBUG("Need to remember this gateway since gateway logout is not finished successfully\n");
        m_pOldGateway = best;
    } else {
        m_pOldGateway = nullptr;
    }
    m_pBestGateway = nullptr;
}

// Goes through the best gateway, the internal ones and the old one in that order, and a failure at
// one does not keep the others from being tried. Unlike Disconnect it takes no request lock itself
// and does not keep the best gateway as the old one.
void CKovGatewayList::LogoutGateways(const char* reason) {
    KOV_DEBUG("Logging out gateway, reason is %s\n", reason ? reason : "NULL");
    m_service->DiscoveryTrigger().RaiseSerial();
    if (CKovGateway* best = m_pBestGateway) {
        best->Disconnect(1, "");
        best->m_bBestGateway = 0;
        m_pBestGateway = nullptr;
        // The client certificate is reset only when there was a best gateway, and not during
        // pre-logon.
        if (!m_service->Mode().InPrelogon()) {
            m_service->Certificates().ResetClientCertificate();
            KOV_DEBUG("RetsetCCUsed is called\n");
        }
    }
    if (GetNetworkType() == KOV_NETWORK_INTERNAL) {
        int index = 0;
        for (CKovGateway* gateway : m_internal) {
            if (gateway->IsServerCertVerified()) {
                KOV_DEBUG("Logging out gateway %d, %s\n", index, gateway->GetHost());
                if (gateway->Logout(reason) < 0)
                    KOV_ERROR("Failed to logout gateway %d, %s\n", index, gateway->GetHost());
            }
            // Skipped gateways are counted as well, so the number in the log is the position in
            // the internal array.
            ++index;
        }
    }
    if (CKovGateway* old = m_pOldGateway) {
        KOV_DEBUG("Logging out old gateway %s\n", old->GetHost());
        if (old->Logout("Logout retry") < 0)
            KOV_ERROR("Failed to log out old gateway %s\n", old->GetHost());
        // Dropped whether or not the logout worked, so an old gateway gets a single retry here.
        m_pOldGateway = nullptr;
    }
    KOV_DEBUG("Logging out gateway over\n");
}

// Descriptions are compared over the whole array before any host is looked at, so a description
// match at the end wins over a host match at the start. The returned gateway still belongs to the
// list.
CKovGateway* CKovGatewayList::GetExternalGatewayItemByIP(const char* gateway) const {
    // An empty text names no gateway (it would match any gateway without a
    // description).
    if (!gateway || !gateway[0]) {
        KOV_ERROR("Incorrect parameter of GetExternalGatewayItemByIP\n");
        return nullptr;
    }
    std::lock_guard lock(m_lock);
    if (m_external.empty())
        return nullptr;
    KOV_DEBUG("GetExternalGatewayItemByIP: gatewayIP is %s\n", gateway);
    for (CKovGateway* item : m_external)
        if (std::strcmp(item->m_szDescription, gateway) == 0) {
            KOV_DEBUG("Found it\n");
            return item;
        }
    const size_t length = std::strlen(gateway);
    for (CKovGateway* item : m_external) {
        // The host, with its port when that is not 443 (an unresolved host
        // has port 0), matches the text itself or the text and a port.
        CString candidate = item->GetHost();
        if (item->m_nPort != 443) {
            CString withPort;
            withPort.Format("%s:%u", item->GetHost(), static_cast<unsigned>(item->m_nPort));
            candidate = withPort;
        }
        // The character after the compared part has to end the host, so a mere prefix does not
        // match. For host gw1 on port 4443 the candidate is gw1:4443; both gw1 and gw1:4443 find
        // it, while gw does not, because a 1 follows. Reading that character is within bounds,
        // since the comparison has already matched the full length.
        const char* text = candidate.c_str();
        if (std::strncmp(text, gateway, length) == 0 && (text[length] == '\0' || text[length] == ':'))
            return item;
        if (std::strcmp(item->m_szRemoteHostV6, gateway) == 0)
            return item;
    }
    KOV_DEBUG("GetExternalGatewayItemByIP does not find %s\n", gateway);
    return nullptr;
}

// Works on a copy and leaves the caller's text as it was. Null also comes back when memory runs
// out, so a caller has to check before printing. A text without the name is returned as a plain
// copy.
char* MaskAuthCookie(const char* text) {
    if (!text)
        return nullptr;
    const size_t length = std::strlen(text);
    auto* copy = new (std::nothrow) char[length + 1];
    if (!copy)
        return nullptr;
    std::memcpy(copy, text, length + 1);
    static constexpr char kName[] = "authcookie";
    char* found = std::strstr(copy, kName);
    if (!found)
        return copy;
    // The array size counts the closing zero, so 11 - 1 = 10 characters are stepped over.
    char* value = found + sizeof kName - 1;
    if (*value == '=')
        ++value;
    // Stops at the next parameter or the end and overwrites in place, so the length stays the
    // same: a=1&authcookie=xyz&b=2 becomes a=1&authcookie=***&b=2.
    for (; *value && *value != '&'; ++value)
        *value = '*';
    return copy;
}
