#pragma once
// A gateway record for the test gateway on loopback: named "localhost" (the
// name its certificate carries), at 127.0.0.1 and the peer's port.
#include <cstdint>
#include <memory>

#include "gateway/CKovGateway.h"
#include "kov_util.h"

namespace kovtest {

inline std::unique_ptr<CKovGateway> loopback_gateway(IKovGatewayRecordHost* host, uint16_t port) {
    auto gateway = std::make_unique<CKovGateway>(host, "localhost");
    gateway->m_pszRemoteHost = kov_strdup("localhost");
    gateway->m_pszServerName = kov_strdup("localhost");
    gateway->m_pszIPv4Address = kov_strdup("127.0.0.1");
    gateway->m_bHostIsName = 1;
    gateway->m_nPort = port;
    gateway->m_nPriority = 1;
    return gateway;
}

}  // namespace kovtest
