// The service as the gateway list's host: each call forwards to the
// service's own members, so that the gateway list needs nothing of the
// service but its interface.
#include "service/kov_service_gateway_host.h"

#include "gateway/CKovGateway.h"
#include "hip/kov_host_information.h"
#include "service/CKovMSService.h"

CKovMSService& KovServiceGatewayHost::Service() {
    return static_cast<CKovMSService&>(*this);
}

const CKovMSService& KovServiceGatewayHost::Service() const {
    return static_cast<const CKovMSService&>(*this);
}

KovUserIdentity& KovServiceGatewayHost::UserIdentity() {
    return Service().m_user;
}

bool KovServiceGatewayHost::PrelogonRenameAuthFailed() const {
    return Service().IsPrelogonRenameAuthFail();
}

KovCertificateState& KovServiceGatewayHost::Certificates() {
    return Service().m_certificates;
}

KovPortal& KovServiceGatewayHost::Portal() {
    return Service().m_portal;
}

CString KovServiceGatewayHost::PortalAddressIpv4() const {
    return Service().GetPortalResolvedIpv4();
}

CString KovServiceGatewayHost::PortalAddressIpv6() const {
    return Service().GetPortalResolvedIpv6();
}

bool KovServiceGatewayHost::PreferIpv6() const {
    return Service().m_bUseIpv6;
}

CString KovServiceGatewayHost::PreferredGatewayName() const {
    return Service().GetPreferredGateway();
}

int KovServiceGatewayHost::PreferredGatewaySource() const {
    return Service().prefergatewaysource;
}

void KovServiceGatewayHost::SetPreferredGatewaySource(int source) {
    Service().prefergatewaysource = source;
}

bool KovServiceGatewayHost::AnyGatewayLoggedOn() const {
    return Service().HasLoggedOnGateway();
}

IKovAgentNotifier& KovServiceGatewayHost::AgentNotifier() {
    return Service();
}

bool KovServiceGatewayHost::QuarantineBlocks() const {
    return Service().IsQuarantineBlock();
}

KovServiceMode& KovServiceGatewayHost::Mode() {
    return Service().m_mode;
}

int KovServiceGatewayHost::NetworkKind() const {
    return Service().GetNetworkTypeValue();
}

void KovServiceGatewayHost::SetNetworkKind(int kind) {
    Service().SetNetworkTypeValue(kind);
}

KovDiscoveryTrigger& KovServiceGatewayHost::DiscoveryTrigger() {
    return Service().m_discoveryTrigger;
}

bool KovServiceGatewayHost::ReparseGatewayListSet() const {
    return Service().IsReparseGatewayList();
}

void KovServiceGatewayHost::MarkGatewayListForReparse(bool reparse) {
    Service().SetReparseGatewayList(reparse);
}

void KovServiceGatewayHost::RefreshPhysicalIpv4() {
    Service().RefreshPhysicalIPv4();
}

bool KovServiceGatewayHost::TakeManualGatewayChoice(CString& gateway) {
    return Service().TakePendingManualGateway(gateway);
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

IKovHipReportSchedule& KovServiceGatewayHost::HipReportSchedule() {
    return Service().m_hostInformation;
}

void KovServiceGatewayHost::SetHipReportQuit() {
    Service().SetHipReportQuitEvent();
}

void KovServiceGatewayHost::ResetHipReportQuit() {
    Service().ResetHipReportQuitEvent();
}

void KovServiceGatewayHost::MarkHipRenameDone() {
    Service().m_hipSubmit.renameDone = true;
}

bool KovServiceGatewayHost::InternalHipCookieRefused() const {
    return Service().m_hipSubmit.invalidInternalAuthCookie.load() != 0;
}

void KovServiceGatewayHost::SetInternalHipCookieRefused(bool refused) {
    Service().m_hipSubmit.invalidInternalAuthCookie = refused ? 1 : 0;
}

kovplatform::Event* KovServiceGatewayHost::HipSendStopEvent() const {
    return Service().m_hStopSendHipReportEvent;
}

kovplatform::Event* KovServiceGatewayHost::HostInformationQuitEvent() const {
    return Service().m_hostInformation.QuitEvent();
}

KovHipSendFence& KovServiceGatewayHost::HipSendFence() {
    return Service().m_hipSendFence;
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

void KovServiceGatewayHost::AttachGateway(CKovGateway& gateway) {
    gateway.m_host = this;
}
