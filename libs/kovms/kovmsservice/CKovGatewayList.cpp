/*
 * Owns the internal and external gateways as raw pointers and tracks which of them is the best
 * gateway. m_pBestGateway only points into the two vectors, so whatever deletes or replaces the
 * gateways must reset it as well. The methods that walk the vectors hold m_lock, which is
 * recursive because CopyFrom calls Clear with the lock already held. Disconnect and LogoutGateways
 * both act on the best gateway, but only the latter forgets it.
 */
#include "CKovGatewayList.h"

#include <cstring>

#include "CKovGateway.h"
#include "CKovMSService.h"
#include "CKovPortalCfg.h"
#include "kov_log.h"

CKovGatewayList::CKovGatewayList(CKovMSService* service) : m_service(service) {}

CKovGatewayList::~CKovGatewayList() {
    Clear();
}

// Deletes the gateways, so pointers handed out earlier become invalid. The network type and
// m_bAllExternalManualOnly are kept.
void CKovGatewayList::Clear() {
    std::lock_guard lock(m_lock);
    for (CKovGateway* gateway : m_internal)
        delete gateway;
    for (CKovGateway* gateway : m_external)
        delete gateway;
    m_internal.clear();
    m_external.clear();
    m_pBestGateway = nullptr;
    m_strUserName.Empty();
}

void CKovGatewayList::CopyFrom(const CKovGatewayList& source) {
    // Without this test, copying a list to itself would delete its gateways in Clear before they
    // were read.
    if (&source == this)
        return;
    // Takes both locks together without deadlock, even when two threads copy two lists into each
    // other.
    std::scoped_lock lock(m_lock, source.m_lock);
    Clear();
    // Each copy has texts of its own; one that cannot be made is left out.
    auto copy = [this](const CKovGateway* from) -> CKovGateway* {
        auto* gateway = new CKovGateway();
        if (!gateway->FullClone(*from)) {
            KOV_ERROR("Cannot copy gateway %s\n", from->GetHost());
            delete gateway;
            return nullptr;
        }
        // The copy must refer to this list's service, which may differ from the source's.
        gateway->m_msp = m_service;
        return gateway;
    };
    for (const CKovGateway* gateway : source.m_internal) {
        CKovGateway* made = copy(gateway);
        if (!made)
            continue;
        m_internal.push_back(made);
        // The source's best gateway is matched by address and replaced by its copy, so this list
        // never points into the other one. If that copy could not be made, the pointer stays null
        // from Clear.
        if (gateway == source.m_pBestGateway)
            m_pBestGateway = made;
    }
    for (const CKovGateway* gateway : source.m_external) {
        CKovGateway* made = copy(gateway);
        if (!made)
            continue;
        m_external.push_back(made);
        if (gateway == source.m_pBestGateway)
            m_pBestGateway = made;
    }
    m_nNetworkType = source.m_nNetworkType;
    m_bAllExternalManualOnly = source.m_bAllExternalManualOnly;
    m_strUserName = source.m_strUserName;
}

void CKovGatewayList::SetNetworkType(int type) {
    std::lock_guard lock(m_lock);
    m_nNetworkType = type;
}

int CKovGatewayList::GetNetworkType() const {
    std::lock_guard lock(m_lock);
    return m_nNetworkType;
}

int CKovGatewayList::ParseCfg(CKovPortalCfg* /*cfg*/) {
    KOV_ERROR("CKovGatewayList::ParseCfg: portal gateways are not read yet\n");
    return 0;
}

int CKovGatewayList::ReparseExtGatewayList(CKovPortalCfg* /*cfg*/) {
    KOV_ERROR("CKovGatewayList::ReparseExtGatewayList: portal gateways are not read yet\n");
    return 0;
}

int CKovGatewayList::DiscoverInternal() {
    KOV_ERROR("CKovGatewayList::DiscoverInternal: internal gateway discovery is not available\n");
    return 0;
}

int CKovGatewayList::DiscoverExternal() {
    KOV_ERROR("CKovGatewayList::DiscoverExternal: external gateway discovery is not available\n");
    return 0;
}

int CKovGatewayList::HipSendExternal(const char*, const char*, const char*, const char*, const char*, int) {
    KOV_ERROR("CKovGatewayList::HipSendExternal: HIP report sending is not available\n");
    return -1;
}

int CKovGatewayList::HipSendInternal(const char*, const char*, const char*, const char*, const char*, int, int) {
    KOV_ERROR("CKovGatewayList::HipSendInternal: HIP report sending is not available\n");
    return -1;
}

bool CKovGatewayList::SendMessageToGateways(const char* /*timestamp*/, const char* /*reason*/) {
    KOV_ERROR("CKovGatewayList::SendMessageToGateways: agent messages are not available\n");
    return false;
}

// Works from the priorities and does not read m_bAllExternalManualOnly. Any priority other than 0
// gives false, so 1 and -2 both do; an empty external list gives true.
bool CKovGatewayList::IsAllExternalManualOnly() const {
    std::lock_guard lock(m_lock);
    for (const CKovGateway* gateway : m_external)
        if (gateway->m_nPriority != 0)
            return false;
    return true;
}

bool CKovGatewayList::HasInvalidUserCredential() const {
    std::lock_guard lock(m_lock);
    // Only the list of the current network type is searched; any type other than
    // KOV_NETWORK_INTERNAL selects the external one.
    const auto& gateways = m_nNetworkType == KOV_NETWORK_INTERNAL ? m_internal : m_external;
    for (const CKovGateway* gateway : gateways)
        if (gateway->m_bInvalidUserCredential) {
            KOV_DEBUG("Gateway %s has invalid user credential\n", gateway->GetHost());
            return true;
        }
    return false;
}

void CKovGatewayList::Disconnect(int logoutOrByUser, const char* reason) {
    // The request lock is held until the method returns, so it also covers the gateway's own
    // Disconnect.
    CKovRequestLockGuard request(m_service->GetRequestLock());
    m_service->RaiseNetworkDiscoverSN();
    CKovGateway* best = m_pBestGateway;
    if (!best) {
        KOV_DEBUG("CKovGatewayList::Disconnect: no connected gateway\n");
        return;
    }
    best->Disconnect(logoutOrByUser, reason);
}

void CKovGatewayList::LogoutGateways(const char* reason) {
    KOV_DEBUG("Logging out gateway, reason is %s\n", reason ? reason : "NULL");
    m_service->RaiseNetworkDiscoverSN();
    std::lock_guard lock(m_lock);
    if (m_pBestGateway) {
        // The best gateway goes first. Where its Disconnect logs out and clears m_bLoggedIn, as
        // the base class does, the loop below skips it instead of logging it out twice.
        m_pBestGateway->Disconnect(1, reason);
        m_pBestGateway = nullptr;
    }
    // Numbers the gateways across both lists for the error text: with two internal gateways, the
    // first external one is 2. Skipped gateways count too, and a failed logout does not stop the
    // loop.
    int index = 0;
    for (const auto* gateways : {&m_internal, &m_external})
        for (CKovGateway* gateway : *gateways) {
            if (gateway->m_bLoggedIn && gateway->Logout(reason) < 0)
                KOV_ERROR("Failed to logout gateway %d, %s\n", index, gateway->GetHost());
            ++index;
        }
}

CKovGateway* CKovGatewayList::GetExternalGatewayItemByIP(const char* gateway) const {
    // An empty text must be refused here, because it would equal the empty m_szRemoteHostV6 of a
    // gateway without an IPv6 address.
    if (!gateway || !gateway[0])
        return nullptr;
    std::lock_guard lock(m_lock);
    // Compares whole texts exactly, case included, and returns the first match. The list still
    // owns the result, and the lock ends on return, so a later Clear or CopyFrom leaves the
    // pointer dangling.
    for (CKovGateway* item : m_external)
        if (std::strcmp(item->GetHost(), gateway) == 0 ||
            (item->m_pszRemoteHost && std::strcmp(item->m_pszRemoteHost, gateway) == 0) ||
            std::strcmp(item->m_szRemoteHostV6, gateway) == 0)
            return item;
    return nullptr;
}
