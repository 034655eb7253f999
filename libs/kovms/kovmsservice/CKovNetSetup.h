#pragma once
// Sets up the virtual interface (addresses, routes, DNS) on the VPN channel
// from the tunnel configuration.
class CKovMSService;
class CClientConfig;

class CKovNetSetup {
public:
    explicit CKovNetSetup(CKovMSService* service);
    virtual ~CKovNetSetup();
    CKovNetSetup(const CKovNetSetup&) = delete;
    CKovNetSetup& operator=(const CKovNetSetup&) = delete;

    // Applies the configuration to the VPN channel; 0, or negative.
    virtual int InstallClientConfig(CClientConfig* config);

protected:
    CKovMSService* m_service;
};
