#pragma once
// The tunnel configuration taken from a gateway's configuration answer.
#include <cstdint>

#include "CString.h"
#include "kov_mem.h"
#include "kov_proxy_params.h"

class CKovMSService;
class CKovGateway;
class CKovPortalCfg;

class CClientConfig {
public:
    CClientConfig(CKovMSService* service, kov_mem_stats* stats);
    virtual ~CClientConfig();
    CClientConfig(const CClientConfig&) = delete;
    CClientConfig& operator=(const CClientConfig&) = delete;

    // Takes a gateway's configuration answer; negative on failure.
    int SetConfig(CKovGateway* gateway, int callerFlag, const char* remoteHost,
                  const char* remoteHostIPv6, bool useIPv6, uint16_t port, const ProxyParams* proxy,
                  const char* portalName, const char* answer, CKovPortalCfg* portalCfg);

    uint32_t GetLifetime() const { return m_lifetime; }

    uint32_t m_lifetime = 0;  // seconds; 0 without a limit from the gateway
    bool m_bIPSec = false;
    bool m_bDLSA = false;
    bool m_bAccessRouteSplitTunnel = false;
    CString m_strTunnelIPv4;
    CString m_strTunnelIPv6;
    CKovGateway* m_gateway = nullptr;

protected:
    CKovMSService* m_service;
    kov_mem_stats* m_memStats;
};
