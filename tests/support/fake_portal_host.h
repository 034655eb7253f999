#pragma once
// A portal run's host for tests that run the portal's login without the
// service: the run's state structs as plain members and for every call a
// harmless default: no SAML sign-in, nothing set up or stopped. The
// configuration a login takes in is kept in configurations. Every call the
// run makes is noted in its call log (in order).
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
#include "hip/kov_host_information.h"
#include "kov_hip_state.h"
#include "kov_agent_reply_state.h"
#include "kov_connection_state.h"
#include "kov_service_status.h"
#include "kov_user_switch_state.h"
#include "kov_util.h"
#include "call_log.h"
#include "fake_scep_store.h"
#include "kov_certificate_state.h"
#include "kov_credential_store.h"
#include "kov_service_mode.h"
#include "portal/kov_scep_files.h"
#include "portal/kov_portal_host.h"
#include "portal/kov_private_header_state.h"

namespace kovtest {

class FakePortalHost : public IKovPortalHost, public CallLog {
public:
    KovServiceStatus& Status() override { return status; }
    KovAgentReplyState& AgentReply() override { return agentReply; }
    KovConnectionState& Connection() override { return connection; }
    KovDiscoveryFlags& DiscoveryFlags() override { return discoveryFlags; }
    KovHipState& HipState() override { return hipState; }
    IKovHipReportSchedule& HipReportSchedule() override { return hostInformation; }
    KovUserSwitchState& UserSwitch() override { return userSwitch; }
    CString Portal() const override { return portalName; }
    CString PortalUserName() const override { return portalUserName; }
    KovPrivateHeaderState& PrivateHeaderState() override { return privateHeaderState; }
    KovScepFiles& ScepFiles() override { return scepFiles; }
    void MarkUserCredentialInvalid() override { Note("MarkUserCredentialInvalid"); }
    // As the service says: a SAML sign-in under way, or a SAML method the
    // pre-login named.
    bool IsPortalSamlAuth() const override { return samlAuth || !agentReply.m_saml.authMethod.IsEmpty(); }
    void GetAuthMethodSrc() override { Note("GetAuthMethodSrc"); }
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
    void SkipNextSwitchOff() override { Note("SkipNextSwitchOff"); }
    const char* GetConnectMethod() const override { return "on-demand"; }
    void ProbePortalForIssuers(const char*, uint16_t) override { Note("ProbePortalForIssuers"); }
    bool ExportClientCert(bool) override { Note("ExportClientCert"); return false; }
    int GetPolicyForClient() override { Note("GetPolicyForClient"); return 0; }
    bool InRdpGracePeriod() override { Note("InRdpGracePeriod"); return false; }
    void QuitPreserveTunnelMonitoring() override { Note("QuitPreserveTunnelMonitoring"); }
    void PostTunnelRenameHandling(int, bool, bool) override { Note("PostTunnelRenameHandling"); }
    void UpdateStateAfterDiscovery() override { Note("UpdateStateAfterDiscovery"); }
    bool NeedToDoDiscoveryWithNewConfig() override { Note("NeedToDoDiscoveryWithNewConfig"); return false; }
    void ProcessManualSetGateway(const char*, bool, bool) override { Note("ProcessManualSetGateway"); }
    int NetworkRediscoverGateways() override { Note("NetworkRediscoverGateways"); return 0; }
    int StopThreads() override { Note("StopThreads"); return 0; }
    int StartThreads() override { Note("StartThreads"); return 0; }
    void StartGracePeriodMonitorThread() override { Note("StartGracePeriodMonitorThread"); }
    bool HasListener() const override { return false; }
    void SetProxySettings(const KovProxyTexts&, const KovProxySettings&) override { Note("SetProxySettings"); }

    KovServiceStatus status;
    KovAgentReplyState agentReply;
    KovConnectionState connection;
    KovDiscoveryFlags discoveryFlags;
    KovHipState hipState;
    KovHostInformation hostInformation;
    KovUserSwitchState userSwitch;
    KovPrivateHeaderState privateHeaderState;
    std::unique_ptr<CKovClientCert> scepCertificate;
    KovScepState scepState;
    // The SCEP certificate's files over a store that keeps nothing.
    KovCertificateState scepCertificates;
    KovCredentialStore scepCredentials;
    KovServiceMode scepMode;
    FakeScepStore scepStore;
    KovScepFiles scepFiles{scepState, scepCertificate, scepCertificates, scepCredentials, scepMode, scepStore};
    CString portalName;
    CString portalUserName;
    std::vector<std::string> configurations;  // what ProcessPortalConfig took

    // What the harmless defaults can be turned into.
    bool samlAuth = false;
};

}  // namespace kovtest
