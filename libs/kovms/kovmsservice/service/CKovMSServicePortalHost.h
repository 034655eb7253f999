#pragma once
// The service as the host of its portal runs: a view made on the stack of
// the service operation that starts a run, which hands the run the portal
// state, the locks and the objects it works with.
#include <mutex>

#include "portal/kov_portal_host.h"
#include "service/CKovMSService.h"

class CKovMSService::PortalHost final : public IKovPortalHost {
public:
    explicit PortalHost(CKovMSService& service) : svc_(service) {}

    KovPortalState& PortalState() override { return svc_; }
    KovServiceIdentity& Identity() override { return svc_; }
    KovCredentialSlots& CredentialSlots() override { return svc_; }
    KovServiceStatus& Status() override { return svc_; }
    KovAgentReplyState& AgentReply() override { return svc_; }
    KovConnectionState& Connection() override { return svc_; }
    KovServiceSettings& Settings() override { return svc_; }
    KovChallengeState& Challenge() override { return svc_; }
    KovServiceEvents& Events() override { return svc_; }
    KovDiscoveryFlags& DiscoveryFlags() override { return svc_; }
    KovHipState& HipState() override { return svc_; }
    CKovRequestLock& RequestLock() override { return svc_.m_csRequest; }
    std::mutex& AddressLock() override { return svc_.m_csDiscoveryTexts; }
    CKovGatewayList* GatewayList() override { return svc_.m_gwList; }
    CKovHipCollect* HipCollector() override { return svc_.m_hipCollect; }
    CAgentRegConf* AgentSettings() override { return svc_.m_agentRegConf; }
    KovUserSwitchState& UserSwitch() override { return svc_.m_userSwitch; }
    bool EnforcerEnabled() const override { return svc_.m_bEnforcerEnabled.load(); }
    void SetChallengeInput(const CString& raw, const CString& encoded) override {
        std::lock_guard lock(svc_.m_csDiscoveryTexts);
        svc_.m_szInputstrRaw = raw;
        svc_.m_szInputStr = encoded;
    }
    void ClearChallengeInput() override { svc_.ClearInputStr(); }
    CString ChallengeInputEncoded() const override { return svc_.GetInputStr(); }
    std::shared_ptr<CKovPortalCfg> PortalConfig() override { return svc_.GetPortalConfig(); }
    int ImportRootCA(const char* pem, int length) override { return svc_.ImportRootCA(pem, length); }
    CKovClientCert* ScepCertificateInUse() override;
    void KeepClientCertPassphrase(bool lmx, const char* plain) override;
    CString Portal() const override { return svc_.GetPortal(); }
    CString PortalUserName() const override { return svc_.GetPortalUserName(); }
    bool InPrelogon() override { return svc_.IsInPrelogon(); }
    CTranslate* CookieTranslator() override { return svc_.m_translateCookie.get(); }
    bool IsAuthCookieEmpty(const char* cookie) const override { return CKovMSService::IsAuthCookieEmpty(cookie); }
    // The private header's calls (service/CKovMSServicePrivateHeader.cpp).
    KovPrivateHeaderState& PrivateHeaderState() override;
    bool ChangingPassword() const override;
    void RecordChangePasswordFailure(const char* code, const char* message, size_t messageMax) override;
    CString RawUserName() const override;
    void SetQuarantine(bool quarantined, bool block, CKovGateway* gateway) override;
    void MarkUserCredentialInvalid() override;
    // The SCEP enrolment's calls (service/CKovMSServiceScepEnrol.cpp).
    CString HostId() const override;
    std::unique_ptr<CKovClientCert>& ScepCertificate() override;
    KovScepState& ScepState() override;
    bool ScepExport() override;
    bool ScepImport() override;
    bool ScepDeleteCert() override;
    void ScepClean() override;
    bool ScepSaveSettings() override;
    void ScepForgetReplaced(const std::string& thumbprint) override;
    int PortalStatus() const override;
    void WaitForQuit(int ms) override;
    int WaitForNetworkDiscoverReady(int ms) override;
    // What a portal run calls (service/CKovMSServicePortalRunLoginHost.cpp
    // and service/CKovMSServicePortalRunRequestHost.cpp).
    bool IsPortalSamlAuth() const override;
    int GetPrelogonStatus() override;
    void SetCurrentStage(const char* stage) override;
    void GetAuthMethodSrc() override;
    void SetLastError(const char* text, int code, const char* context, const char* detail) override;
    int SendResponseToClient(int socket, int kind) override;
    void SetResponseMsg(const char* message) override;
    void TriggerCaptivePortalDetection() override;
    void CheckPreLoginResponse(const char* answer) override;
    void DeterminePortalIP() override;
    bool IsFipsCcActive() const override;
    void SetRegionCode(const char* code) override;
    void UpdateDemFromPortalPrelogin(CObjDB* reply) override;
    bool UrlEncode(const char* text, char* buffer, size_t size) override;
    int GetPassword(char* buffer, int size, const unsigned char* cipher, int cipherLength) const override;
    std::string GetPasswordText() const override;
    std::string GetSavedPasswordText() const override;
    int SetPassword(const char* password) override;
    int SetSavedPassword(const char* password) override;
    char* GetNewPassword(char* buffer) override;
    void SetChangePasswordStatus(const char* status) override;
    CString GetSerialNumber() override;
    int ProcessConfigCriteria(const char* data) override;
    bool ProcessPortalConfig(const char* text) override;
    int GetConfigAttrValueInteger(const char* name, int defaultValue) override;
    void ScepSetUser(const char* user) override;
    bool ScepGetCertFromPortal(bool deleteOld) override;
    void ScepRetry() override;
    void SkipNextSwitchOff() override;
    CString GetState() const override;
    int SetState(const char* state) override;
    __attribute__((format(printf, 2, 3))) void LogEventInfo(const char* format, ...) override;
    __attribute__((format(printf, 2, 3))) void LogEventError(const char* format, ...) override;
    bool IsVPNConnected() override;
    const char* GetConnectMethod() const override;
    void SetPortalAddress(const char* address) override;
    bool ResolvePortal() override;
    CString RetrieveHostId() override;
    void ProbePortalForIssuers(const char* host, uint16_t port) override;
    std::string PortalFailureCause() override;
    bool RestoreCachedPortalConfig() override;
    void ControlQvEnforcer() override;
    bool ExportTrustedCA() override;
    bool ExportClientCert(bool lmx) override;
    int GetPolicyForClient() override;
    void SaveLastPortalCredential() override;
    void ResetTempSavedGatewayCredential() override;
    void ScepRestore() override;
    void ScepRenewIfDue() override;
    bool IsInRDPGracePeriod(bool checkOnly) override;
    bool IsInPreserveTunnel() override;
    void QuitPreserveTunnelMonitoring() override;
    void PostTunnelRenameHandling(int socket, bool grace, bool preserve) override;
    void UpdateStateAfterDiscovery() override;
    bool NeedToDoDiscoveryWithNewConfig() override;
    void SetNetworkDiscoverEvent() override;
    void SetPreUsername(const char* name) override;
    int ProcessPortalLogin(int socket, int allowCached, int checkUpdate, int normalConnect) override;
    void AddDisableHistory(bool disable) override;
    void SetPreferredGateway(const char* gateway) override;
    void ProcessManualSetGateway(const char* gateway, bool takeLock, bool resetSaml) override;
    int NetworkRediscoverGateways() override;
    bool IsUserJustLoginInPrelogon() override;
    int StopThreads() override;
    int StartThreads() override;
    void SetVpnStatus(int status, int flag) override;
    void StartGracePeriodMonitorThread() override;
    void UpdateDisableQv(int disabled) override;
    void UpdateDisableQvSetting(int disabled) override;
    void SetPortal(const char* portal) override;
    void SetNewPassword(const char* password) override;
    int SetSsoPassword(const char* password) override;
    bool HasListener() const override;
    void SetMobileId(const char* mobileId) override;
    void SetJailBroken(const char* jailBroken) override;
    void SetProxySettings(const KovProxyTexts& active, const KovProxySettings& pending) override;
    void GetCachedRegionCode() override;

private:
    CKovMSService& svc_;
};
