// The service as a gateway record's host: each call forwards to the
// service's own members, so that a record needs nothing of the service but
// its interface.
#include <cstring>

#include "gateway/kov_gateway_record_host.h"
#include "service/CKovMSService.h"
#include "kov_server_msg.h"
#include "service/kov_service_gateway_host.h"

namespace {

// Lets a gateway record read and change the service through the base class KovServiceGatewayHost.
// service_of casts the host down to CKovMSService, and the methods work on the members of that
// object, mostly by handing the call on to one service method. The cast is unchecked, so it holds
// only while the host is the base part of a CKovMSService. OTP settings are returned as a copy,
// while connect notes and logout outcomes are returned as references into the service.
CKovMSService& service_of(KovServiceGatewayHost& host) { return static_cast<CKovMSService&>(host); }

// The const overload serves GatewayOtpSettings and PredefinedOsType, which can then read the
// service without giving up their constness.
const CKovMSService& service_of(const KovServiceGatewayHost& host) { return static_cast<const CKovMSService&>(host); }

}  // namespace


KovGatewayOtpSettings KovServiceGatewayHost::GatewayOtpSettings() const {
    const CKovMSService& service = service_of(*this);
    KovGatewayOtpSettings settings;
    settings.saveUserCredentials = service.m_portalSettings.m_nSaveUserCredentials;
    settings.portal = service.m_portalSettings.m_bOtpPortal;
    settings.internalGateway = service.m_portalSettings.m_bOtpInternalGateway;
    settings.externalGateway = service.m_portalSettings.m_bOtpExternalGateway;
    settings.manualGateway = service.m_portalSettings.m_bOtpManualGateway;
    settings.options = service.m_portalSettings.m_bOtpOptions;
    return settings;
}

CString KovServiceGatewayHost::PredefinedOsType() const { return service_of(*this).GetPredefinedOsType(); }

bool KovServiceGatewayHost::InRetry() { return service_of(*this).IsInRetry(); }


void KovServiceGatewayHost::NoteConnectingGateway(const char* host) { service_of(*this).SetConnectingGateway(host); }

void KovServiceGatewayHost::SetTunnelAddresses(uint32_t clientIpv4, const unsigned char* clientIpv6,
                                               const char* clientText, const unsigned char* gatewayAddress) {
    // Keeps the tunnel's addresses as the service's own copies. The two binary addresses have no
    // length argument: the sizes of the destination members decide how many bytes are read, so
    // both pointers must be non-null and lead to at least that many bytes, for an IPv4-only tunnel
    // too.
    CKovMSService& service = service_of(*this);
    service.m_nTunnelClientIPv4 = clientIpv4;
    std::memcpy(service.m_tunnelClientIPv6, clientIpv6, sizeof service.m_tunnelClientIPv6);
    std::memcpy(service.m_tunnelGatewayAddress, gatewayAddress, sizeof service.m_tunnelGatewayAddress);
    service.m_strTunnelClientIp = clientText;
}

int KovServiceGatewayHost::RunPostTunnelHandling() { return service_of(*this).PostTunnelHandling(); }

void KovServiceGatewayHost::EnableTunnelLifeTime(bool enable) { service_of(*this).EnableLifeTime(enable); }

KovConnectNotes& KovServiceGatewayHost::ConnectNotes() { return service_of(*this).m_connectNotes; }
CString KovServiceGatewayHost::VpnEventErrorMessage(const char* event) {
    return service_of(*this).GetVpnEventErrorMessage(event);
}

void KovServiceGatewayHost::StorePortalUserAuthCookie(const char* user, const char* cookie) {
    service_of(*this).SetPortalUserAuthCookie(user, cookie);
}

void KovServiceGatewayHost::SavePortalPrelogonAuthCookie(const char* cookie) {
    service_of(*this).SerializePortalPrelogonAuthCookie(cookie);
}


KovLogoutOutcomes& KovServiceGatewayHost::LogoutOutcomes() { return service_of(*this).GetLogoutOutcomes(); }

void KovServiceGatewayHost::NoteLogoutTime(int64_t seconds, const char* reason) {
    service_of(*this).SetLastLogoutTime(seconds, reason);
}

