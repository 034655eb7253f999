/*
 * Forwards the periphery's calls to a service it holds by reference. Unlike the gateway and tunnel
 * hosts, this is a separate object and not a base class of the service, so it needs svc_ to find
 * its target. The service must therefore outlive this object and whatever still calls through it.
 */
#pragma once
// The service as the periphery's host: each call forwards to the service's
// own members (service/CKovMSServicePeripheryHost.cpp).
#include "periphery/kov_periphery_host.h"

class CKovMSService;

class KovServicePeripheryHost final : public IKovPeripheryHost {
public:
    // Stores the reference without calling the service, so it can be built while the service is
    // still being constructed.
    explicit KovServicePeripheryHost(CKovMSService& service) : svc_(service) {}
    // Copying is ruled out, so code that needs this host has to share the one object by reference
    // or pointer.
    KovServicePeripheryHost(const KovServicePeripheryHost&) = delete;
    KovServicePeripheryHost& operator=(const KovServicePeripheryHost&) = delete;

    KovServiceSignals& Signals() override;
    KovDiscoveryTrigger& DiscoveryTrigger() override;
    IKovAgentNotifier& AgentNotifier() override;
    KovEventLog& EventLog() override;
    CString ConfigText(const char* name, const char* fallback) override;
    int ConfigInteger(const char* name, int fallback) override;
    bool ConfigFlag(const char* name, bool fallback) override;
    KovPortal& Portal() override;



    void DisconnectTunnel(const char* reason) override;

    int RunPrelogon() override;
    int LoginToPortal(const KovLoginInputs& inputs) override;
    bool UserJustLoggedOnOrOffInPrelogon() override;
    RefreshSchedule ConfigRefreshSchedule() override;
    void RefreshPortalConfig() override;

    void StartPacketCapture() override;
    void StopPacketCapture() override;

    void NotifyDiagnosticProgress() override;
    void StartDiagnosticDiscovery() override;
    std::vector<CString> DiagnosticServers() override;
    void AddFurtherDiagnostics() override;

    int64_t LastLogoutTime() override;

    const char* PortalStatusText(int status) override;
    int RetryTimeoutSeconds() override;
    bool TunnelRenameInProgress() override;


    HttpSettings HttpClientSettings() override;
    Cipher UploadCertPassphrase() override;

private:
    CKovMSService& svc_;
};
