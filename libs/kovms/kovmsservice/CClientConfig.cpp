/*
 * Holds the service and statistics pointers without owning them: the defaulted destructor frees
 * neither.
 */
#include "CClientConfig.h"

#include "kov_log.h"

CClientConfig::CClientConfig(CKovMSService* service, kov_mem_stats* stats)
    : m_service(service), m_memStats(stats) {}

CClientConfig::~CClientConfig() = default;

// Reads none of its arguments and changes no member, so each call returns -1 and m_lifetime keeps
// its earlier value.
int CClientConfig::SetConfig(CKovGateway* /*gateway*/, int /*callerFlag*/, const char* /*remoteHost*/,
                             const char* /*remoteHostIPv6*/, bool /*useIPv6*/, uint16_t /*port*/,
                             const ProxyParams* /*proxy*/, const char* /*portalName*/,
                             const char* /*answer*/, CKovPortalCfg* /*portalCfg*/) {
    KOV_ERROR("CClientConfig::SetConfig: gateway configuration answers are not read yet\n");
    return -1;
}
