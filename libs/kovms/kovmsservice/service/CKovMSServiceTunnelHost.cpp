// The service as the tunnels' host: each call forwards to the service's own
// members, so that the tunnel folder needs nothing of the service but its
// interface.
#include "service/kov_service_tunnel_host.h"

#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "kov_util.h"
#include "service/CKovMSService.h"

// Translates the calls that tunnels make on their host into calls on the service. Service() casts
// this object down to CKovMSService without a runtime check, so the host must be the base part of
// a real CKovMSService. The methods keep no state of their own and take no locks; threading rules
// are those of the member they reach. Some only forward, others read service fields directly or
// adapt an argument or result on the way.
CKovMSService& KovServiceTunnelHost::Service() {
    return static_cast<CKovMSService&>(*this);
}

// The const getters come through here, so they can call only const members of the service.
const CKovMSService& KovServiceTunnelHost::Service() const {
    return static_cast<const CKovMSService&>(*this);
}

// ---- life ----------------------------------------------------------------------

void KovServiceTunnelHost::StopHost() {
    // Returns only after StopServer has gone through its waits for the service's threads.
    Service().StopServer();
}

void KovServiceTunnelHost::DetachAgentChannel() {
    // A null listener is how the agent channel is taken away.
    Service().SetListener(nullptr);
}

// ---- state and texts -------------------------------------------------------------

void KovServiceTunnelHost::SetTunnelLastError(const char* text, int code, const char* context, const char* detail) {
    // The text may not become the last error: SetLastError keeps the stored one when the new text
    // names a different gateway. The code is passed along but not used there.
    Service().SetLastError(text, code, context, detail);
}

void KovServiceTunnelHost::SetTunnelState(const char* state) {
    // The result of sending the state to the client is dropped; a null state is logged and ignored
    // by SetState.
    Service().SetState(state);
}

CString KovServiceTunnelHost::TunnelState() const {
    return Service().GetState();
}

void KovServiceTunnelHost::SetTunnelVpnStatus(int status, int flag) {
    Service().SetVpnStatus(status, flag);
}

int KovServiceTunnelHost::TunnelVpnStatus() const {
    return Service().GetVpnStatus();
}

void KovServiceTunnelHost::LogTunnelEvent(const char* line) {
    // The fixed format keeps a percent sign in the line from being read as a format directive.
    Service().LogEventInfo("%s", line);
}

void KovServiceTunnelHost::NotifyTunnelGatewayFailed(const char* type, const char* name, const char* error,
                                                     const char* extra) {
    Service().NotifyGatewayFailed(type, name, error, extra);
}

void KovServiceTunnelHost::SetTunnelDisconnectMessage(const char* text) {
    CKovMSService& service = Service();
    // Null clears the message, and a longer text is cut to the buffer. The sizeof is right only as
    // long as m_szDisconnectMsg is an array, not a pointer.
    kov_strlcpy(service.m_szDisconnectMsg, text ? text : "", sizeof service.m_szDisconnectMsg);
}

void KovServiceTunnelHost::SendTunnelAnswerToAgent(int kind) {
    Service().SendResponseToClient(0, kind);
}

void KovServiceTunnelHost::DisconnectFromTunnel(bool byUser, const char* reason) {
    Service().Disconnect(byUser, reason);
}

void KovServiceTunnelHost::SetTunnelQuarantine(bool quarantined, bool block, IKovTunnelGateway* gateway) {
    // The service works with its own gateway class. The cast gives null for a null gateway and for
    // an object of another class, so SetQuarantine must be ready for null.
    Service().SetQuarantine(quarantined, block, dynamic_cast<CKovGateway*>(gateway));
}

void KovServiceTunnelHost::SignalKeepAliveEcho() {
    // An echo that arrives while the event does not exist is dropped. The pointer is read once, so
    // the test and the set use the same event.
    if (kovplatform::Event* echo = Service().m_hKeepAliveEchoEvent)
        echo->set();
}

void KovServiceTunnelHost::ReportTunnelRestored(bool loadBalanced, uint64_t downtimeMs) {
    Service().HipAfterTunnelRestored(loadBalanced, downtimeMs);
}

void KovServiceTunnelHost::HandleInterfaceRestored() {
    // A returning interface goes through the service's sleep handling, with 0 and no further data.
    Service().ProcessServerSleep(0, nullptr);
}

// ---- flags -------------------------------------------------------------------------

bool KovServiceTunnelHost::TunnelOnDemand() const {
    return Service().IsOnDemand();
}

bool KovServiceTunnelHost::TunnelDisconnectSet() const {
    return Service().m_discoveryState.IsDisconnectSet();
}

void KovServiceTunnelHost::SetTunnelDisconnectFlag(bool disconnect) {
    // Only hands the flag to m_discoveryState; DisconnectFromTunnel is the call that goes to the
    // service's Disconnect.
    Service().m_discoveryState.SetDisconnectFlag(disconnect);
}

bool KovServiceTunnelHost::TunnelJustResumed() const {
    return Service().IsJustResumed();
}

void KovServiceTunnelHost::ClearTunnelJustResumed() {
    Service().ClearJustResumed();
}

bool KovServiceTunnelHost::TunnelInModernStandby() const {
    return Service().IsInModernStandby();
}

void KovServiceTunnelHost::WaitForTunnelWakeup() {
    Service().WaitForModernWakeup();
}

bool KovServiceTunnelHost::TunnelNetworkDiscoverReady() {
    return Service().IsNetworkDiscoverReady();
}

bool KovServiceTunnelHost::TunnelNetworkAvailable() {
    // IsNetworkAvailable answers with an integer, and any nonzero value counts as available.
    return Service().IsNetworkAvailable() != 0;
}

void KovServiceTunnelHost::SetTunnelDriverStarted(bool started) {
    // StopServer stops the driver control only while this flag is true and then clears it, so the
    // flag has to follow what the tunnel really did with the driver.
    Service().SetDriverStarted(started);
}

bool KovServiceTunnelHost::TunnelDriverStarted() const {
    return Service().IsDriverStarted();
}

void KovServiceTunnelHost::SetTunnelDriverConnected(bool connected) {
    // Separate from the started flag: setting one does not change the other.
    Service().SetDriverConnected(connected);
}

int KovServiceTunnelHost::TunnelLocalSystemError() const {
    return Service().GetLocalSystemError();
}

void KovServiceTunnelHost::SetTunnelLocalSystemError(int code) {
    Service().SetLocalSystemError(code);
}

// ---- settings ------------------------------------------------------------------------

int KovServiceTunnelHost::TunnelSettingInteger(const char* name, int defaultValue) {
    return Service().GetConfigAttrValueInteger(name, defaultValue);
}

bool KovServiceTunnelHost::TunnelSettingBool(const char* name, bool defaultValue) {
    return Service().GetConfigAttrValueBool(name, defaultValue);
}

int KovServiceTunnelHost::TunnelRetryGracePeriod() const {
    return Service().GetTunnelRetryGracePeriod();
}

int KovServiceTunnelHost::TunnelRetryTimeout() const {
    return Service().GetRetryTimeout();
}

int KovServiceTunnelHost::TunnelReceiveTimeout() const {
    return Service().GetReceiveTimeout();
}

int KovServiceTunnelHost::TunnelConnectTimeout() const {
    return Service().GetConnectTimeout();
}

int KovServiceTunnelHost::TunnelSplitOption() const {
    // Read from the portal settings at each call, so a tunnel that needs one steady value should
    // keep its own copy.
    return Service().m_portalSettings.m_nSplitTunnelOption;
}

int KovServiceTunnelHost::TunnelTrafficEnforcement() const {
    return Service().m_portalSettings.m_nTrafficEnforcement;
}

int KovServiceTunnelHost::TunnelInstalledTrafficEnforcement() const {
    // Comes from the init settings, while TunnelTrafficEnforcement reads the portal settings; the
    // two can differ, so they are not interchangeable.
    return Service().GetInitSettings().trafficEnforcement;
}

bool KovServiceTunnelHost::TunnelEnforcerExceptionForFqdn() {
    return Service().IsEnforcerExceptionForFqdnEnabled();
}

bool KovServiceTunnelHost::TunnelSslOnly() const {
    return Service().m_gatewayChoice.UseSslTunnel();
}

bool KovServiceTunnelHost::TunnelDisplayFallback() const {
    return Service().m_portalValues.m_bDisplayTunnelFallback;
}

CString KovServiceTunnelHost::TunnelMdmHostName() const {
    return Service().m_portalNotices.MdmHostName();
}

CString KovServiceTunnelHost::TunnelReservedIPv4() const {
    return Service().GetInitSettings().reservedIpv4;
}

CString KovServiceTunnelHost::TunnelReservedIPv6() const {
    return Service().GetInitSettings().reservedIpv6;
}

CString KovServiceTunnelHost::TunnelPredefinedOsType() const {
    return Service().GetPredefinedOsType();
}

// ---- user and device -------------------------------------------------------------------

const char* KovServiceTunnelHost::TunnelUserName() const {
    // Hands out the pointer that m_user returns, while the other text getters here return a
    // CString by value. Nothing is copied here, so how long it stays valid depends on m_user.
    return Service().m_user.GetUserName();
}

CString KovServiceTunnelHost::TunnelCertificateUserName() const {
    return Service().m_signIn.GatewayCertificateUser();
}

CString KovServiceTunnelHost::TunnelSerialNumber() {
    return Service().GetSerialNumber();
}

CString KovServiceTunnelHost::TunnelMacText() const {
    return Service().m_device.GetMacText();
}

// ---- addresses -----------------------------------------------------------------------------

void KovServiceTunnelHost::SetTunnelPreferredIP(bool writeIPv4, const char* ipv4, bool writeIPv6, const char* ipv6,
                                                const char* user, const char* gateway) {
    // The flags and addresses alternate, each flag before the address of its family; the flags are
    // passed on as they are, so the decision to write is left to SetPreferredIP.
    Service().SetPreferredIP(writeIPv4, ipv4, writeIPv6, ipv6, user, gateway);
}

void KovServiceTunnelHost::SetTunnelPreferredIPText(const char* ipv4) {
    Service().SetPreferredIPText(ipv4);
}

void KovServiceTunnelHost::SetTunnelPreferredIPv6Text(const char* ipv6) {
    Service().SetPreferredIPv6Text(ipv6);
}

KovTunnelLocalState& KovServiceTunnelHost::TunnelLocal() {
    // A reference to the service's own object: what a tunnel changes through it is seen by other
    // users of m_tunnelLocal, and it must not outlive the service.
    return Service().m_tunnelLocal;
}

KovTunnelBestGateway KovServiceTunnelHost::TunnelBestGateway() const {
    KovTunnelBestGateway best;
    // listPresent separates two cases that a null gateway alone would blur: no list at all, and a
    // list that has no best gateway yet.
    if (CKovGatewayList* list = Service().GetGatewayList()) {
        best.listPresent = true;
        // The gateway as it stands at this moment. StopThreads clears the list, so ask again
        // instead of keeping the result.
        best.gateway = list->m_pBestGateway;
    }
    return best;
}
