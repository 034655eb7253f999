#pragma once
// Gateways for the external discovery tests: the source-address lookup,
// the tunnel creation and the probe give what the test scripts, per address
// family, and every call is recorded. Each gateway is written only by the
// thread that measures it and read by the test after the discovery joined
// every thread, so the records need no lock.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "CKovGateway.h"
#include "CKovGatewayList.h"
#include "CKovMSService.h"
#include "kov_util.h"

namespace kovtest {

class ScriptedExternalGateway : public CKovGateway {
public:
    struct Script {
        bool client_ip_v4 = true;
        bool client_ip_v6 = true;
        bool tunnel_v4 = true;
        bool tunnel_v6 = true;
    };

    // v4 / v6: the gateway's resolved addresses (null: none of that family).
    ScriptedExternalGateway(CKovMSService* service, const char* host, const char* v4, const char* v6,
                            int priority = 1)
        : CKovGateway(service, host) {
        if (v4) {
            m_pszRemoteHost = kov_strdup(v4);
            m_pszIPv4Address = kov_strdup(v4);
        }
        if (v6) {
            kov_strlcpy(m_szRemoteHostV6, v6, sizeof m_szRemoteHostV6);
            std::string bracketed = std::string("[") + v6 + "]";
            m_pszIPv6Address = kov_strdup(bracketed.c_str());
        }
        m_nPort = 443;
        m_nPriority = m_nOrigPriority = priority;
        kov_strlcpy(m_szDescription, host, sizeof m_szDescription);
    }

    bool ProcessGatewayItemHost() override { return true; }
    int GetClientIpForGateway(bool useIpv6) override {
        lookups.push_back(useIpv6);
        return (useIpv6 ? script.client_ip_v6 : script.client_ip_v4) ? 1 : 0;
    }
    int CreateTunnelToGateway() override {
        tunnel_attempts.push_back(m_bUseIpv6 != 0);
        ++(*tunnel_order);
        order_of_attempt.push_back(tunnel_order->load());
        const bool ok = m_bUseIpv6 ? script.tunnel_v6 : script.tunnel_v4;
        if (!ok)
            return 0;
        // As the real tunnel creation does: the gateway becomes the best one.
        if (CKovGatewayList* list = m_msp ? m_msp->GetGatewayList() : nullptr) {
            if (list->m_pBestGateway && list->m_pBestGateway != this)
                list->m_pBestGateway->m_bBestGateway = 0;
            list->m_pBestGateway = this;
        }
        m_bBestGateway = 1;
        return 1;
    }

    Script script;
    std::vector<bool> lookups;          // family of each source-address lookup (true: IPv6)
    std::vector<bool> tunnel_attempts;  // family of each tunnel creation
    std::vector<int> order_of_attempt;  // position among every gateway's attempts
    std::atomic<int>* tunnel_order = &own_order_;

private:
    std::atomic<int> own_order_{0};
};

}  // namespace kovtest
