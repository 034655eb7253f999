/*
 * Base behaviour of a gateway session: it keeps the login flag, the HIP texts and the
 * authentication cookie, and derived classes can override the virtual steps. Disconnect reaches
 * Logout through the virtual call. Result conventions differ: CreateTunnelToGateway reports
 * failure with 0, while for Logout, ProcessGatewayItemHost and GetClientIpForGateway 0 is success.
 */
#include "CKovGateway.h"

#include "kov_log.h"
#include "kov_util.h"

CKovGateway::CKovGateway(CKovMSService* service, const char* host)
    : m_strHost(host ? host : ""), m_service(service) {}

CKovGateway::~CKovGateway() {
    // The secret is overwritten in place before the member's own destructor releases the buffer.
    kov_wipe_string(m_strAuthCookie.GetBuffer());
}

void CKovGateway::ShowGatewayErrorOnClient(const char* message, int /*flag*/, const char* /*detail*/) {
    KOV_DEBUG("Gateway %s: %s\n", m_strDescription.IsEmpty() ? m_strHost.c_str() : m_strDescription.c_str(),
              message ? message : "");
}

void CKovGateway::CopyHipStateFrom(const CKovGateway& other) {
    m_strHipNotification = other.m_strHipNotification;
    m_strLastHipSentTime = other.m_strLastHipSentTime;
    m_strHipReportDelay = other.m_strHipReportDelay;
    m_strHipReportTimestamp = other.m_strHipReportTimestamp;
    // Wipes the old cookie first, since after the assignment its buffer may no longer be
    // reachable.
    kov_wipe_string(m_strAuthCookie.GetBuffer());
    m_strAuthCookie = other.m_strAuthCookie;
}

int CKovGateway::CreateTunnelToGateway() {
    KOV_ERROR("CKovGateway::CreateTunnelToGateway: gateway %s: gateway login is not available\n",
              m_strHost.c_str());
    return 0;
}

void CKovGateway::Disconnect(int logout, const char* reason) {
    KOV_DEBUG("CKovGateway::Disconnect: gateway %s, logout %d, reason %s\n", m_strHost.c_str(),
              logout, reason ? reason : "NULL");
    // With logout 0 the login flag stays as it was; Logout's result is not passed on.
    if (logout)
        Logout(reason);
}

int CKovGateway::Logout(const char* /*reason*/) {
    m_bLoggedIn = false;
    return 0;
}

int CKovGateway::ProcessGatewayItemHost() {
    KOV_DEBUG("CKovGateway::ProcessGatewayItemHost: gateway %s\n", m_strHost.c_str());
    return 0;
}

int CKovGateway::GetClientIpForGateway(CString& error) {
    // One address text of either family is enough; error is written only on failure.
    if (m_strIPv4.IsEmpty() && m_strIPv6.IsEmpty()) {
        error = "Failed to get source IP";
        return -1;
    }
    return 0;
}
