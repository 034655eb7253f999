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

protected:
    CKovMSService* m_service;
};
