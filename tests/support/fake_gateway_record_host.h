#pragma once
// A gateway record's host for tests that run a gateway's login without the
// service: the real small services (credentials, user and device identity,
// portal, mode, signals, discovery trigger, settings), a POST over the test
// transport to the gateway the record names, and for every other call a
// harmless default: the server's certificate verified, a prompt cancelled
// (no agent answers), no portal cookie until a test stores one, no
// quarantine. Every call the record makes is noted in its call log (in order),
// with the detail that tells calls apart (the path, the user, the kind).
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CString.h"
#include "gateway/CKovGateway.h"
#include "gateway/kov_discovery_flags.h"
#include "gateway/kov_discovery_trigger.h"
#include "gateway/kov_logout_outcomes.h"
#include "gateway/kov_gateway_record_host.h"
#include "hip/kov_hip_send_fence.h"
#include "hip/kov_host_information.h"
#include "kov_agent_reply_state.h"
#include "kov_credential_store.h"
#include "kov_device_identity.h"
#include "kov_init_settings.h"
#include "kov_portal.h"
#include "kov_service_mode.h"
#include "kov_service_signals.h"
#include "kov_user_identity.h"
#include "call_log.h"
#include "loopback_https_post.h"

namespace kovtest {

class FakeGatewayRecordHost : public IKovGatewayRecordHost, public CallLog {
public:
    // ---- kov_gateway_host.h
    KovCredentialStore& Credentials() override { return credentials; }
    KovUserIdentity& UserIdentity() override { return userIdentity; }
    bool PrelogonRenameAuthFailed() const override { return false; }
    void ResetClientCertificateUse() override { Note("ResetClientCertificateUse"); }
    KovPortal& Portal() override { return portal; }
    CString PortalAddressIpv4() const override { return {}; }
    CString PortalAddressIpv6() const override { return {}; }
    bool PreferIpv6() const override { return false; }
    CString PreferredGatewayName() const override { return {}; }
    int PreferredGatewaySource() const override { return 0; }
    void SetPreferredGatewaySource(int) override { Note("SetPreferredGatewaySource"); }
    bool AnyGatewayLoggedOn() const override { return false; }
    void SetServiceState(const char*) override { Note("SetServiceState"); }
    CString ServiceState() const override { return {}; }
    void SetServiceVpnStatus(int, int) override { Note("SetServiceVpnStatus"); }
    bool VpnConnected() override { Note("VpnConnected"); return false; }
    CString ServiceLastError() const override { return {}; }
    int ServiceLocalSystemError() const override { return 0; }
    bool QuarantineBlocks() const override { return false; }
    KovServiceMode& Mode() override { return mode; }
    int NetworkKind() const override { return 0; }
    void SetNetworkKind(int) override { Note("SetNetworkKind"); }
    KovDiscoveryTrigger& DiscoveryTrigger() override { return discoveryTrigger; }
    bool ReparseGatewayListSet() const override { return false; }
    void MarkGatewayListForReparse(bool) override { Note("MarkGatewayListForReparse"); }
    bool SourceAddressToward(const char*, unsigned char*, int*) override
        { Note("SourceAddressToward"); return false; }
    void RefreshPhysicalIpv4() override { Note("RefreshPhysicalIpv4"); }
    bool TakeManualGatewayChoice(CString&) override { Note("TakeManualGatewayChoice"); return false; }
    void ConnectManualGateway(const char*) override { Note("ConnectManualGateway"); }
    const KovServiceSettings& Settings() const override { return settings; }
    void RefreshInternalConnectTimeout() override { Note("RefreshInternalConnectTimeout"); }
    int ConfigurationInteger(const char*, int) override { Note("ConfigurationInteger"); return 0; }
    IKovHipReportSchedule& HipReportSchedule() override { return hostInformation; }
    void SetHipReportQuit() override { Note("SetHipReportQuit"); }
    void ResetHipReportQuit() override { Note("ResetHipReportQuit"); }
    void MarkHipRenameDone() override { Note("MarkHipRenameDone"); }
    bool InternalHipCookieRefused() const override { return false; }
    void SetInternalHipCookieRefused(bool) override { Note("SetInternalHipCookieRefused"); }
    kovplatform::Event* HipSendStopEvent() const override { return nullptr; }
    kovplatform::Event* HostInformationQuitEvent() const override { return nullptr; }
    KovHipSendFence& HipSendFence() override { return hipSendFence; }
    void LogGatewayEventInfo(const char*) override { Note("LogGatewayEventInfo"); }
    void NotifyGatewayFailure(const char* type, const char* name, const char* error, const char*) override {
        Note(std::string("NotifyGatewayFailure ") + (type ? type : "") + "|" + (name ? name : "") + "|" +
             (error ? error : ""));
    }
    void SendGatewayAnswerToAgent(int kind) override { Note("SendGatewayAnswerToAgent " + std::to_string(kind)); }
    uint8_t RunVpnEvent(const char*) override { Note("RunVpnEvent"); return 0; }
    KovServiceSignals& Signals() override { return signals; }
    void* CreateGatewayHttpSession() override {
        Note("CreateGatewayHttpSession");
        return new int(0);
    }
    void DestroyGatewayHttpSession(void* session) override {
        Note("DestroyGatewayHttpSession");
        delete static_cast<int*>(session);
    }
    void AttachGateway(CKovGateway&) override { Note("AttachGateway"); }
    // ---- kov_gateway_login_host.h
    KovAgentReplyState& AgentReply() override { return agentReply; }
    KovDiscoveryFlags& DiscoveryFlags() override { return discoveryFlags; }
    const KovDeviceIdentity& DeviceIdentity() const override { return deviceIdentity; }
    KovGatewayLoginSettings GatewayLoginSettings() const override { return loginSettings; }
    CString ConfigurationText(const char*, const char*) override { Note("ConfigurationText"); return {}; }
    bool InRdpGracePeriod() override { Note("InRdpGracePeriod"); return false; }
    void SetPromptGatewayName(const char*) override { Note("SetPromptGatewayName"); }
    void SetPromptGatewayUser(const char*, int) override { Note("SetPromptGatewayUser"); }
    void NoteGatewayCertificateUser(bool, const char*) override { Note("NoteGatewayCertificateUser"); }
    bool PromptUserForGateway(CKovGateway*, int kind) override {
        Note("PromptUserForGateway " + std::to_string(kind));
        return promptCancelled;
    }
    void AskAgentForUserCredential() override { Note("AskAgentForUserCredential"); }
    bool TakeChallengePage(const char*) override { Note("TakeChallengePage"); return false; }
    bool PortalUserAuthCookie(const char* user, CString& cookie) override {
        Note(std::string("PortalUserAuthCookie ") + (user ? user : ""));
        auto found = portalCookies.find(user ? user : "");
        if (found == portalCookies.end())
            return false;
        cookie = found->second.c_str();
        return true;
    }
    bool PortalPrelogonAuthCookie(CString&) override { Note("PortalPrelogonAuthCookie"); return false; }
    void ForgetPortalUserAuthCookie(const char* user) override {
        Note(std::string("ForgetPortalUserAuthCookie ") + (user ? user : ""));
        portalCookies.erase(user ? user : "");
    }
    CString AttemptedGateways() override { Note("AttemptedGateways"); return {}; }
    void CheckPreloginAnswerForCaptivePortal(const char*) override { Note("CheckPreloginAnswerForCaptivePortal"); }
    void RetryScepEnrolment() override { Note("RetryScepEnrolment"); }
    bool NoteGatewayScepRetried() override { Note("NoteGatewayScepRetried"); return false; }
    void ControlTrafficEnforcer() override { Note("ControlTrafficEnforcer"); }
    // ---- kov_gateway_record_host.h
    KovGatewayOtpSettings GatewayOtpSettings() const override { return otpSettings; }
    CString PredefinedOsType() const override { return {}; }
    kov_mem_stats* MemoryStatistics() const override { return nullptr; }
    CKovGatewayList* GatewayList() const override { return gatewayList; }
    CString PreferredTunnelIpv4() const override { return {}; }
    CString PreferredTunnelIpv6() const override { return {}; }
    CString PreferredGatewayAddress() const override { return {}; }
    int ManualGatewayState() const override { return 0; }
    bool InRetry() override { Note("InRetry"); return false; }
    bool OnInternalNetwork() const override { return false; }
    bool OnExternalNetwork() const override { return false; }
    bool NoteGatewayAddressChanged() override { Note("NoteGatewayAddressChanged"); return false; }
    void ClearGatewayAddressChanged() override { Note("ClearGatewayAddressChanged"); }
    void MarkDiscoveryComplete() override { Note("MarkDiscoveryComplete"); }
    bool ScepCertificateUsed() const override { return false; }
    bool FileExists(const char*) override { Note("FileExists"); return false; }
    ProxyParams ProxyFor(const char*, const char*) const override { return {}; }
    uint32_t CheckServerCertificate(const char*, const char*, uint16_t, int, const ProxyParams*, uint32_t*,
                                    int* error) override {
        Note("CheckServerCertificate");
        if (error)
            *error = 0;
        return certificateFlags;
    }
    std::string PinnedServerCertificate(const char*, uint16_t) const override { return {}; }
    // One POST to the gateway over the test transport.
    char* GatewayHttpResponse(void*, const char*, const char* connectHost, uint16_t port, const char* path,
                              const char* body, int, int, int* status, unsigned char, unsigned char* attempted, void*,
                              CKovGateway*, unsigned char) override {
        Note(std::string("GatewayHttpResponse ") + (path ? path : ""));
        if (attempted)
            *attempted = 1;
        return loopback_https_post(connectHost, port, path, body ? body : "", status);
    }
    void MarkConnectStage(const char*) override { Note("MarkConnectStage"); }
    void NoteConnectingGateway(const char*) override { Note("NoteConnectingGateway"); }
    void ReportGatewayError(const char* text, int, const char*, const char*) override {
        Note(std::string("ReportGatewayError ") + (text ? text : ""));
    }
    void ReportLocalSystemError(int) override { Note("ReportLocalSystemError"); }
    void ReportTunnelStatusToDem(const char*) override { Note("ReportTunnelStatusToDem"); }
    void SetTunnelAddresses(uint32_t, const unsigned char*, const char*, const unsigned char*) override
        { Note("SetTunnelAddresses"); }
    int RunPostTunnelHandling() override { Note("RunPostTunnelHandling"); return 0; }
    void EnableTunnelLifeTime(bool) override { Note("EnableTunnelLifeTime"); }
    void ClearConnectTime() override { Note("ClearConnectTime"); }
    CString VpnEventErrorMessage(const char*) override { Note("VpnEventErrorMessage"); return {}; }
    void NotePreVpnConnectError(const char*) override { Note("NotePreVpnConnectError"); }
    void NotePostVpnConnectError(const char*) override { Note("NotePostVpnConnectError"); }
    void NotePreVpnDisconnectError(const char*) override { Note("NotePreVpnDisconnectError"); }
    CString TakePreVpnConnectError() override { Note("TakePreVpnConnectError"); return {}; }
    CString TakePostVpnConnectError() override { Note("TakePostVpnConnectError"); return {}; }
    CString TakePreVpnDisconnectError() override { Note("TakePreVpnDisconnectError"); return {}; }
    void StorePortalUserAuthCookie(const char* user, const char* cookie) override {
        Note(std::string("StorePortalUserAuthCookie ") + (user ? user : ""));
        portalCookies[user ? user : ""] = cookie ? cookie : "";
    }
    void SavePortalPrelogonAuthCookie(const char*) override { Note("SavePortalPrelogonAuthCookie"); }
    void SetDeviceManagedStatus(int status) override { Note("SetDeviceManagedStatus " + std::to_string(status)); }
    bool ClientCertificateUserOverridden() const override { return false; }
    KovLogoutOutcomes& LogoutOutcomes() override { return logoutOutcomes; }
    void NoteLogoutTime(int64_t, const char*) override { Note("NoteLogoutTime"); }
    void SendSamlLogoutToAgent(CKovGateway*) override { Note("SendSamlLogoutToAgent"); }
    void LogGatewayEventError(const char*) override { Note("LogGatewayEventError"); }
    CKovHipCollect* HipCollector() const override { return nullptr; }
    void NoteHipSendTime(int64_t) override { Note("NoteHipSendTime"); }
    bool Quarantined() const override { return quarantined; }
    void ApplyQuarantine(bool, bool, CKovGateway*) override { Note("ApplyQuarantine"); }
    void MarkInternalHipCookieInvalid() override { Note("MarkInternalHipCookieInvalid"); }

    KovCredentialStore credentials;
    KovUserIdentity userIdentity;
    KovPortal portal{[] { return false; }};
    KovServiceMode mode;
    KovServiceSignals signals;
    KovDiscoveryFlags discoveryFlags;
    std::recursive_mutex discoverySerialLock;
    KovDiscoveryTrigger discoveryTrigger{signals, discoveryFlags, discoverySerialLock, [] {}};
    KovServiceSettings settings;
    KovHostInformation hostInformation;
    KovHipSendFence hipSendFence;
    KovAgentReplyState agentReply;
    KovDeviceIdentity deviceIdentity;
    KovLogoutOutcomes logoutOutcomes;
    KovGatewayLoginSettings loginSettings;
    KovGatewayOtpSettings otpSettings;
    CKovGatewayList* gatewayList = nullptr;

    // What the harmless defaults can be turned into.
    uint32_t certificateFlags = KOV_GW_CERT_CHAIN_VERIFIED | KOV_GW_CERT_NAME_MATCHES;
    bool promptCancelled = true;
    bool quarantined = false;
    std::map<std::string, std::string> portalCookies;  // the portal's cookie of each user
};

}  // namespace kovtest
