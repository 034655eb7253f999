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
#include "hip/kov_host_information.h"
#include "kov_hip_state.h"
#include "kov_util.h"
#include "call_log.h"
#include "fake_scep_store.h"
#include "kov_certificate_state.h"
#include "kov_credential_store.h"
#include "kov_service_mode.h"
#include "portal/kov_scep_files.h"
#include "portal/kov_portal_host.h"

namespace kovtest {

class FakePortalHost : public IKovPortalHost, public CallLog {
public:
    KovHipState& HipState() override { return hipState; }
    IKovHipReportSchedule& HipReportSchedule() override { return hostInformation; }
    CString PortalUserName() const override { return portalUserName; }
    KovScepFiles& ScepFiles() override { return scepFiles; }
    void MarkUserCredentialInvalid() override { Note("MarkUserCredentialInvalid"); }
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
    bool ApplyPortalConfig(const std::shared_ptr<CKovPortalCfg>&, const char* text,
                           const KovPortalConfigReading&) override {
        Note("ApplyPortalConfig");
        configurations.push_back(text ? text : "");
        return true;
    }
    const char* GetConnectMethod() const override { return "on-demand"; }
    void ProbePortalForIssuers(const char*, uint16_t) override { Note("ProbePortalForIssuers"); }
    bool ExportClientCert(bool) override { Note("ExportClientCert"); return false; }
    void ApplyPortalPolicy(CKovPortalCfg&, const KovPortalPolicyReading&) override { Note("ApplyPortalPolicy"); }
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
    void CheckTransparentUpgrade() override { Note("CheckTransparentUpgrade"); }
    bool HasListener() const override { return false; }
    void SetProxySettings(const KovProxyTexts&, const KovProxySettings&) override { Note("SetProxySettings"); }

    KovHipState hipState;
    KovHostInformation hostInformation;
    std::unique_ptr<CKovClientCert> scepCertificate;
    KovScepState scepState;
    // The SCEP certificate's files over a store that keeps nothing.
    KovCertificateState scepCertificates;
    KovCredentialStore scepCredentials;
    KovServiceMode scepMode;
    FakeScepStore scepStore;
    KovScepFiles scepFiles{scepState, scepCertificate, scepCertificates, scepCredentials, scepMode, scepStore};
    CString portalUserName;
    std::vector<std::string> configurations;  // the texts of the configurations taken in
};

}  // namespace kovtest
