/*
 * Supplies the tunnel base's defaults: Init and Start refuse with -1, Stop clears the connected
 * and retry flags, and GetStatistics returns the stored counters with both flags filled in at the
 * time of the call.
 */
#include "CKovMSVpn.h"

#include "kov_log.h"

CKovMSVpn::CKovMSVpn(CKovMSService* service) : m_service(service) {}

CKovMSVpn::~CKovMSVpn() = default;

int CKovMSVpn::Init(const char* /*server*/, const char* /*user*/, CClientConfig* /*config*/) {
    KOV_ERROR("CKovMSVpn::Init: no tunnel kind is available\n");
    return -1;
}

int CKovMSVpn::Start() {
    KOV_ERROR("CKovMSVpn::Start: no tunnel kind is available\n");
    return -1;
}

int CKovMSVpn::Stop() {
    m_connected = 0;
    m_retrying = 0;
    return 0;
}

KovVpnStatistics CKovMSVpn::GetStatistics() const {
    KovVpnStatistics stats = m_stats;
    stats.connected = IsConnected();
    stats.restoring = IsInRetry();
    return stats;
}
