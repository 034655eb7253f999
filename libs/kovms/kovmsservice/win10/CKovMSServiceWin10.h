#pragma once
// The service of this platform: the platform operations of the portable
// service, and the agent-side settings the plug-in's reply handlers use.
#include <string>
#include <vector>

#include "CKovMSService.h"

struct kov_obj;

class CKovMSServiceWin10 : public CKovMSService {
public:
    // Equality of texts ignoring case (both empty are equal).
    struct compare_nocase {
        bool operator()(const CString& a, const CString& b) const;
    };

    CKovMSServiceWin10();
    ~CKovMSServiceWin10() override;

    int SetProductVersion() override;
    int PrelogonHandleUserLogin() override { return 0; }
    int GetPrelogonStatus() override { return 0; }
    bool IsNetworkDiscoverReady() override;
    int ProcessSoftwareUpgrade(const char* /*commandLine*/) override { return 0; }
    int ProcessServerUpgrade(int /*socket*/, CObjDB* /*request*/) override { return 0; }
    bool IsFileExist(const char* fullPath) override;
    int GetNetworkType() override;
    void StopCaptivePortalDetection() override {}
    int GetMobileNetworkType() override { return 0; }
    void HandleGetHostByNameError(const char* host) override;
    int RunVpnEventCommand(CString& command) override;
    void SetVpnStatus(int status, int flag) override;
    int GetPolicyForClient() override;
    int SavePrelogon() override { return 0; }
    int WaitForNextDiscovery() override { return 5000; }
    CString RetrieveHostId() override;
    void OverrideConnectMethod() override;
    int ScepInit() override;

    using CKovMSService::SetLastError;
    // The portable SetLastError with code 0 and no context, then a log line.
    void SetLastError(const char* text);
    int ExportClientCert() override;

    // Agent-side replies: the agent-config node of a reply, and a reply's
    // portal status (which may end the platform's connect).
    void HandleAgentConfig(kov_obj* agentConfig);
    void HandlePortalStatus(CObjDB* reply);

    // Agent-side handlers of the replies that ask the user something.
    int HandlePortalCertificateVerification(CObjDB* reply);
    int HandleInvalidPortalCredential(CObjDB* reply);
    int HandleServerHip(CObjDB* reply);
    int HandleChangePasswordResult();
    int HandleInvalidGatewayCredential(CObjDB* reply);
    CString GetStoredUserName() const { return m_strStoredUserName; }
    CString GetStoredPassword() const { return m_strStoredPassword; }
    void SetStoredCredential(const char* user, const char* password);

    // Agent-side settings.
    CString GetSavedUserName();
    void SetSavedUserName(const char* userName);
    CString GetChangePasswordMessage();
    void SetChangePasswordMessage(const char* message);
    void SetAuthTypes(int mask);
    int GetAuthTypes() const { return m_nAuthTypes; }
    bool CanIgnoreInvalidServerCert() const { return m_bCanIgnoreInvalidServerCert; }
    void SetCanIgnoreInvalidServerCert(bool canIgnore);
    bool CanSavePassword() const { return m_bCanSavePassword; }
    CString GetAgentUserName() const { return m_strAgentUserName; }
    CString GetAgentPassword() const { return m_strAgentPassword; }
    void SetAgentCredential(const char* user, const char* password);
    CString GetProductCode() const { return m_strProductCode; }

    // The first element equal to value ignoring case, or end.
    static std::vector<CString>::const_iterator FindNoCase(std::vector<CString>::const_iterator begin,
                                                           std::vector<CString>::const_iterator end,
                                                           const CString& value);

    std::vector<CString> m_issuers;  // CA names a server asked for

private:
    void RunFirstRunCheck();
    void LoadStoredCredential();

    CString m_strHostIdCache;
    int m_nAuthTypes = 32;
    bool m_bCanIgnoreInvalidServerCert = true;
    bool m_bCanSavePassword = false;
    CString m_strAgentUserName;
    CString m_strAgentPassword;  // secret: wiped when replaced and at the end
    CString m_strStoredUserName;  // what the vault holds
    CString m_strStoredPassword;  // secret
};
