// The service as the gateway list's host: each call forwards to the
// service's own members, so that the gateway list needs nothing of the
// service but its interface.
#include "service/kov_service_gateway_host.h"

#include "gateway/CKovGateway.h"
#include "hip/kov_host_information.h"
#include "service/CKovMSService.h"

// Gives the gateway list access to the service without tying it to the whole class. Service()
// casts this object down to CKovMSService unchecked, so the host must be the base part of a real
// service object. Most members return references to the service's own parts, and changes made
// through them act directly on the service's state. The rest forward a call. AttachGateway is the
// link in the other direction, giving a gateway its way back to the host.
CKovMSService& KovServiceGatewayHost::Service() {
    return static_cast<CKovMSService&>(*this);
}

const CKovMSService& KovServiceGatewayHost::Service() const {
    return static_cast<const CKovMSService&>(*this);
}

KovUserIdentity& KovServiceGatewayHost::UserIdentity() {
    return Service().m_user;
}

KovCertificateState& KovServiceGatewayHost::Certificates() {
    return Service().m_certificates;
}

KovPortal& KovServiceGatewayHost::Portal() {
    return Service().m_portal;
}

// Returns the service itself, seen through the notifier interface. The enforcer, settings, signals
// and HTTPS transport accessors do the same with their interfaces, so these references all lead to
// one object.
IKovAgentNotifier& KovServiceGatewayHost::AgentNotifier() {
    return Service();
}

IKovTrafficEnforcer& KovServiceGatewayHost::TrafficEnforcer() {
    return Service();
}

KovServiceMode& KovServiceGatewayHost::Mode() {
    return Service().m_mode;
}

KovNetworkLocation& KovServiceGatewayHost::Location() {
    return Service().m_location;
}

KovGatewayChoice& KovServiceGatewayHost::GatewayChoice() {
    return Service().m_gatewayChoice;
}

KovDiscoveryTrigger& KovServiceGatewayHost::DiscoveryTrigger() {
    return Service().m_discoveryTrigger;
}

KovDiscoveryState& KovServiceGatewayHost::DiscoveryState() {
    return Service().m_discoveryState;
}

void KovServiceGatewayHost::RefreshPhysicalIpv4() {
    Service().RefreshPhysicalIPv4();
}

void KovServiceGatewayHost::ConnectManualGateway(const char* gateway) {
    Service().ProcessManualSetGateway(nullptr, gateway, true, false);
}

const KovServiceSettings& KovServiceGatewayHost::Settings() const {
    return Service();
}

void KovServiceGatewayHost::RefreshInternalConnectTimeout() {
    Service().RefreshConnTimoutForInternal();
}

int KovServiceGatewayHost::ConfigurationInteger(const char* name, int defaultValue) {
    return Service().GetConfigAttrValueInteger(name, defaultValue);
}

// This is the same object that HostInformation returns, limited here to its schedule interface.
// Changes made through one are visible through the other.
IKovHipReportSchedule& KovServiceGatewayHost::HipReportSchedule() {
    return Service().m_hostInformation;
}

KovHipState& KovServiceGatewayHost::HipState() {
    return Service().m_hipState;
}

KovHostInformation& KovServiceGatewayHost::HostInformation() {
    return Service().m_hostInformation;
}

KovEventLog& KovServiceGatewayHost::EventLog() {
    return Service().m_eventLog;
}

void KovServiceGatewayHost::NotifyGatewayFailure(const char* type, const char* name, const char* error, const char* extra) {
    Service().NotifyGatewayFailed(type, name, error, extra);
}

uint8_t KovServiceGatewayHost::RunVpnEvent(const char* event) {
    return Service().ExecuteVpnEvent(event);
}

KovServiceSignals& KovServiceGatewayHost::Signals() {
    return Service();
}

IKovHttpsTransport& KovServiceGatewayHost::HttpsTransport() {
    return Service();
}

// The gateway keeps a plain pointer and does not own the host. A gateway must be attached before
// it uses m_host, and the host must outlive it.
void KovServiceGatewayHost::AttachGateway(CKovGateway& gateway) {
    gateway.m_host = this;
}
