#pragma once
// A portal run's host for tests that run the portal's login without the
// service: the run's state structs as plain members, a POST over the test
// transport to the portal the run names, and for every other call a
// harmless default: the portal's certificate verified, no SAML sign-in,
// nothing set up or stopped. Like the service's transport, an answer of
// status 512 (authentication refused) clears the user-authentication flag. The configuration a login takes in is kept in
// configurations. Every call the run makes is noted in its call log (in order),
// with the detail that tells calls apart (the path, the reply's kind, the
// error's text).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CKovClientCert.h"
#include "CString.h"
#include "certs/kov_scep_state.h"
#include "gateway/kov_discovery_flags.h"
#include "hip/kov_hip_state.h"
#include "kov_agent_reply_state.h"
#include "kov_connection_state.h"
#include "kov_service_status.h"
#include "kov_user_switch_state.h"
#include "kov_util.h"
#include "call_log.h"
#include "loopback_https_post.h"
#include "portal/kov_portal_host.h"
#include "portal/kov_portal_state.h"
#include "portal/kov_private_header_state.h"

namespace kovtest {

class FakePortalHost : public IKovPortalHost, public CallLog {
public:
    // ---- kov_portal_host.h
    KovPortalState& PortalState() override { return portalState; }
    KovServiceStatus& Status() override { return status; }
    KovAgentReplyState& AgentReply() override { return agentReply; }
    KovConnectionState& Connection() override { return connection; }
    KovDiscoveryFlags& DiscoveryFlags() override { return discoveryFlags; }
    KovHipState& HipState() override { return hipState; }
    CKovGatewayList* GatewayList() override { Note("GatewayList"); return nullptr; }
    CKovHipCollect* HipCollector() override { Note("HipCollector"); return nullptr; }
    KovUserSwitchState& UserSwitch() override { return userSwitch; }
    bool FileExists(const char*) override { Note("FileExists"); return false; }
    CKovClientCert* ScepCertificateInUse() override { Note("ScepCertificateInUse"); return nullptr; }
    CString Portal() const override { return portalName; }
    CString PortalUserName() const override { return portalUserName; }
    KovPrivateHeaderState& PrivateHeaderState() override { return privateHeaderState; }
    void SetQuarantine(bool, bool, CKovGateway*) override { Note("SetQuarantine"); }
    void MarkUserCredentialInvalid() override { Note("MarkUserCredentialInvalid"); }
    void* CreateHttpSession() override {
        Note("CreateHttpSession");
        return new int(0);
    }
    void DestroyHttpSession(void* session) override {
        Note("DestroyHttpSession");
        delete static_cast<int*>(session);
    }
    char* PostToPortal(void*, const char*, const char* connectHost, uint16_t port, const char* path,
                       const std::string& body, int) override {
        Note(std::string("PostToPortal ") + (path ? path : ""));
        return loopback_https_post(connectHost, port, path, body, nullptr);
    }
    std::unique_ptr<CKovClientCert>& ScepCertificate() override { return scepCertificate; }
    KovScepState& ScepState() override { return scepState; }
    bool ScepCertificateUsed() const override { return false; }
    bool ScepExport() override { Note("ScepExport"); return false; }
    bool ScepImport() override { Note("ScepImport"); return false; }
    bool ScepDeleteCert() override { Note("ScepDeleteCert"); return false; }
    void ScepClean() override { Note("ScepClean"); }
    bool ScepSaveSettings() override { Note("ScepSaveSettings"); return false; }
    void ScepForgetReplaced(const std::string&) override { Note("ScepForgetReplaced"); }
    // As the service says: a SAML sign-in under way, or a SAML method the
    // pre-login named.
    bool IsPortalSamlAuth() const override { return samlAuth || !agentReply.m_saml.authMethod.IsEmpty(); }
    void SetCurrentStage(const char*) override { Note("SetCurrentStage"); }
    void GetAuthMethodSrc() override { Note("GetAuthMethodSrc"); }
    void SetLastError(const char* text, int, const char*, const char*) override {
        Note(std::string("SetLastError ") + (text ? text : ""));
    }
    int SendResponseToClient(int, int kind) override {
        Note("SendResponseToClient " + std::to_string(kind));
        return 0;
    }
    void SetResponseMsg(const char*) override { Note("SetResponseMsg"); }
    void TriggerCaptivePortalDetection() override { Note("TriggerCaptivePortalDetection"); }
    void CheckPreLoginResponse(const char*) override { Note("CheckPreLoginResponse"); }
    uint32_t CheckServerCert(const char*, const char*, uint16_t, int, const ProxyParams*, uint32_t*, int* error) override {
        Note("CheckServerCert");
        if (error)
            *error = 0;
        return certificateFlags;
    }
    bool PortalCertificateRefused() const override { return false; }
    void ForgetClientCertificate() override { Note("ForgetClientCertificate"); }
    // One POST to the portal over the test transport.
    char* GetHttpResponse(void*, const char*, const char* connectHost, uint16_t port, const char* path,
                          const char* body, int, int, int* status, unsigned char, unsigned char* attempted, void*,
                          CKovGateway*, unsigned char) override {
        Note(std::string("GetHttpResponse ") + (path ? path : ""));
        if (attempted)
            *attempted = 1;
        int answerStatus = 0;
        char* answer = loopback_https_post(connectHost, port, path, body ? body : "", &answerStatus);
        // The transport's reading of a refused authentication.
        if (answerStatus == 512)
            discoveryFlags.m_bUserAuthentication = false;
        if (status)
            *status = answerStatus;
        return answer;
    }
    kov_mem_stats* GetMemStats() const override { return nullptr; }
    void UpdateDemFromPortalPrelogin(CObjDB*) override { Note("UpdateDemFromPortalPrelogin"); }
    bool UrlEncode(const char* text, char* buffer, size_t size) override {
        const std::string encoded = kov_url_encoded(text ? text : "");
        if (encoded.size() + 1 > size)
            return false;
        std::memcpy(buffer, encoded.c_str(), encoded.size() + 1);
        return true;
    }
    // The configuration the login took in (kept; it parses).
    bool ProcessPortalConfig(const char* text) override {
        Note("ProcessPortalConfig");
        configurations.push_back(text ? text : "");
        return true;
    }
    void ScepSetUser(const char*) override { Note("ScepSetUser"); }
    void SkipNextSwitchOff() override { Note("SkipNextSwitchOff"); }
    CString GetState() const override { return {}; }
    int SetState(const char*) override { Note("SetState"); return 0; }
    void LogEventInfo(const char*, ...) override { Note("LogEventInfo"); }
    void LogEventError(const char*, ...) override { Note("LogEventError"); }
    bool IsVPNConnected() override { Note("IsVPNConnected"); return false; }
    const char* GetConnectMethod() const override { return "on-demand"; }
    void ProbePortalForIssuers(const char*, uint16_t) override { Note("ProbePortalForIssuers"); }
    void ResetPortalCertificateRefused() override { Note("ResetPortalCertificateRefused"); }
    void ControlQvEnforcer() override { Note("ControlQvEnforcer"); }
    bool ExportClientCert(bool) override { Note("ExportClientCert"); return false; }
    int GetPolicyForClient() override { Note("GetPolicyForClient"); return 0; }
    bool InRdpGracePeriod() override { Note("InRdpGracePeriod"); return false; }
    void QuitPreserveTunnelMonitoring() override { Note("QuitPreserveTunnelMonitoring"); }
    void PostTunnelRenameHandling(int, bool, bool) override { Note("PostTunnelRenameHandling"); }
    void UpdateStateAfterDiscovery() override { Note("UpdateStateAfterDiscovery"); }
    bool NeedToDoDiscoveryWithNewConfig() override { Note("NeedToDoDiscoveryWithNewConfig"); return false; }
    void AddDisableHistory(bool) override { Note("AddDisableHistory"); }
    void SetPreferredGateway(const char*) override { Note("SetPreferredGateway"); }
    void ProcessManualSetGateway(const char*, bool, bool) override { Note("ProcessManualSetGateway"); }
    int NetworkRediscoverGateways() override { Note("NetworkRediscoverGateways"); return 0; }
    void ForgetServerCertificates() override { Note("ForgetServerCertificates"); }
    int StopThreads() override { Note("StopThreads"); return 0; }
    int StartThreads() override { Note("StartThreads"); return 0; }
    void SetVpnStatus(int, int) override { Note("SetVpnStatus"); }
    void StartGracePeriodMonitorThread() override { Note("StartGracePeriodMonitorThread"); }
    void UpdateDisableQv(int) override { Note("UpdateDisableQv"); }
    void UpdateDisableQvSetting(int) override { Note("UpdateDisableQvSetting"); }
    bool HasListener() const override { return false; }
    void SetProxyParams(const ProxyParams&) override { Note("SetProxyParams"); }
    void SetProxySettings(const KovProxyTexts&, const KovProxySettings&) override { Note("SetProxySettings"); }

    KovPortalState portalState;
    KovServiceStatus status;
    KovAgentReplyState agentReply;
    KovConnectionState connection;
    KovDiscoveryFlags discoveryFlags;
    KovHipState hipState;
    KovUserSwitchState userSwitch;
    KovPrivateHeaderState privateHeaderState;
    std::unique_ptr<CKovClientCert> scepCertificate;
    KovScepState scepState;
    CString portalName;
    CString portalUserName;
    std::vector<std::string> configurations;  // what ProcessPortalConfig took

    // What the harmless defaults can be turned into.
    uint32_t certificateFlags = 0x1 | 0x2 | 0x1000;  // chain trusted, name matches, obtained
    bool samlAuth = false;
};

}  // namespace kovtest
