#pragma once
// One gateway session: what the service reads and calls of it. The gateway
// protocol (pre-login, login, configuration, logout) builds on this class.
#include <cstdint>

#include "CString.h"
#include "kov_saml_state.h"

class CKovMSService;

class CKovGateway {
public:
    CKovGateway(CKovMSService* service, const char* host);
    virtual ~CKovGateway();
    CKovGateway(const CKovGateway&) = delete;
    CKovGateway& operator=(const CKovGateway&) = delete;

    // Logs in and builds the tunnel; non-zero on success.
    virtual int CreateTunnelToGateway();
    // Takes the tunnel down, logging out when asked.
    virtual void Disconnect(int logout, const char* reason);
    // Logs out of the gateway; negative on failure.
    virtual int Logout(const char* reason);

    const char* GetHost() const { return m_strHost.c_str(); }

    // Shows a gateway error to the user ("Gateway %s: %s").
    virtual void ShowGatewayErrorOnClient(const char* message, int flag, const char* detail);
    // Copies the HIP state and the cookie of another session of the same
    // gateway.
    void CopyHipStateFrom(const CKovGateway& other);
    // Resolves the gateway's host into its address texts; 0 on success.
    virtual int ProcessGatewayItemHost();
    // Finds the local address toward the gateway; 0 on success, else -1
    // with the reason in error.
    virtual int GetClientIpForGateway(CString& error);
    bool IsPreferredGateway() const { return m_bPreferred; }

    CString m_strHost;
    CString m_strDescription;
    CString m_strName;
    CString m_strIPv4;
    CString m_strIPv6;
    uint16_t m_port = 0;  // 0 means 443
    int m_nPriority = 1;
    bool m_bManual = false;
    bool m_bLoggedIn = false;
    bool m_bInvalidCredential = false;
    // What the service's agent conversation reads and sets.
    bool m_bUseIPv6 = false;          // the gateway is reached over IPv6
    bool m_bSelectedManually = false;
    bool m_bPreferred = false;
    bool m_bAuthApi = false;          // the login asks for the authentication interface
    int m_nSavedPriority = 1;
    CString m_strProxy;
    CString m_strPreVpnConnectError;
    KovSamlState m_saml;

    // What the server said of the last login (private header check).
    bool m_bInvalidLicense = false;
    bool m_bClientCertValid = true;
    bool m_bPasswordEmpty = false;
    bool m_bInvalidCookie = false;
    // Gateway selection and the attempted-gateways report.
    bool m_bAttempted = false;
    int m_nResponseTimeMs = 0;
    // Users of the login.
    CString m_strCcUserName;
    CString m_strCcDomain;
    bool m_bLoginWithCcUser = false;
    CString m_strLoginUserName;
    // HIP state.
    CString m_strHipNotification;
    CString m_strLastHipSentTime;
    CString m_strHipReportDelay;
    CString m_strHipReportTimestamp;
    CString m_strAuthCookie;  // secret: wiped when replaced and at the end
    // What the gateway's configuration answer says of it.
    CString m_strKovOSVersion;          // "kovos-version"
    bool m_bNLB = false;                // load-balanced ("hs-key" present)
    CString m_strClientIp;              // the tunnel's IPv4 address
    CString m_strClientIpv6;
    CString m_strInTunnelGwCertChksum;  // "in-tunnel-gw-cert-chksum"

protected:
    CKovMSService* m_service;
};
