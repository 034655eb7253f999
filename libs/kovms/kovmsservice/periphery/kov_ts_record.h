#pragma once
// The state around one troubleshooting error, as the service gathers it for
// the troubleshooting log (user, portal, gateway, network). The log takes it
// whole through StoreRecord; a log without that operation keeps only what its
// other operations (errors, authentications, attempted gateways) receive.
#include <cstdint>
#include <string>

struct KovTsRecord {
    std::string hostName, serialNumber, userName;  // userName empty: the log keeps its own
    std::string portalAddress, portalStatus;
    bool portalReachable = false, cachedConfig = false, portalCert = false;
    bool hasGateway = false;
    std::string gatewayAddress, gatewayLocation, gatewayStatus;
    bool gatewayReachable = false, gatewayCert = false, ipsecEnabled = false, dlsaEnabled = false;
    std::string fallBackToSsl, ipsecFailureReason, sslFailureReason;
    int64_t gatewayLogoutTime = 0;
    bool tunnelRenamed = false;
    bool networkAccess = true, internetAccess = false, dnsReachable = false, internalNetwork = false;
    bool captivePortal = false, dualStack = false;
    std::string networkType, proxyServer;
    int32_t networkLatencyMs = 0;
    int32_t mtu = 1400;
};

namespace kov_tslog {

template <class Log>
void store_record(Log& log, const KovTsRecord& record) {
    if constexpr (requires { log.StoreRecord(record); })
        log.StoreRecord(record);
}

// The gateway's name in the attempted list (the log bounds it at 20).
template <class Log>
void add_attempted_gateway(Log& log, const char* name) {
    if constexpr (requires { log.AddAttemptedGateway(name); })
        log.AddAttemptedGateway(name);
}

template <class Log>
void clear_attempted_gateways(Log& log) {
    if constexpr (requires { log.ClearAttemptedGateways(); })
        log.ClearAttemptedGateways();
}

template <class Log>
void clear_auths(Log& log, bool portal) {
    if constexpr (requires { log.ClearAuths(portal); })
        log.ClearAuths(portal);
}

}  // namespace kov_tslog
