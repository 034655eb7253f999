#include "CKovGateway.h"

#include "kov_log.h"

CKovGateway::CKovGateway(CKovMSService* service, const char* host)
    : m_strHost(host ? host : ""), m_service(service) {}

CKovGateway::~CKovGateway() = default;

int CKovGateway::CreateTunnelToGateway() {
    KOV_ERROR("CKovGateway::CreateTunnelToGateway: gateway %s: gateway login is not available\n",
              m_strHost.c_str());
    return 0;
}

void CKovGateway::Disconnect(int logout, const char* reason) {
    KOV_DEBUG("CKovGateway::Disconnect: gateway %s, logout %d, reason %s\n", m_strHost.c_str(),
              logout, reason ? reason : "NULL");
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
    if (m_strIPv4.IsEmpty() && m_strIPv6.IsEmpty()) {
        error = "Failed to get source IP";
        return -1;
    }
    return 0;
}
