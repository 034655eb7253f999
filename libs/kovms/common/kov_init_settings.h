#pragma once
// The settings the service reads at start (Init's ReadInitSettings) and the
// values it takes from them for the run. The service derives from
// KovServiceSettings, so the members keep their names there.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "CString.h"

// Traffic-enforcement types ("traffic-enforcement" setting).
enum : int {
    KOV_TRAFFIC_ENFORCEMENT_NONE = 0,
    KOV_TRAFFIC_ENFORCEMENT_TUNNEL_ADDRESS = 1,
    KOV_TRAFFIC_ENFORCEMENT_TCP_UDP = 2,
    KOV_TRAFFIC_ENFORCEMENT_ALL = 3,
};

// Settings read by Init.
struct KovInitSettings {
    bool serviceOnly = false;
    bool rsaAuthApi = false;
    bool headless = false;
    CString predefinedOsType;
    bool useProxy = true;
    CString extKeyUsageOidPrelogon;
    CString extKeyUsageOid;
    int stopOnKerberosFail = 0;
    bool preferIpv6 = true;
    int portalTimeout = 5;
    int connectTimeout = 5;
    int receiveTimeout = 30;
    int splitTunnelOption = 0;
    bool fipsModeRequired = false;
    CString preferredIp;
    CString preferredIpv6;
    CString reservedIpv4;
    CString reservedIpv6;
    int64_t lastLogoutTime = 0;
    bool onDemand = false;
    int trafficEnforcement = KOV_TRAFFIC_ENFORCEMENT_NONE;
    bool ssoForceDisabled = false;
};

struct KovServiceSettings {
    KovInitSettings m_settings;
    // Guards m_settings.preferredIp and preferredIpv6: the tunnel's connect
    // writes them while the HIP senders and gateway logins read them.
    mutable std::mutex m_preferredIpLock;
    CString m_strPredefinedOsType;
    int m_nInternalConnectTimeout = 5;
    int m_nRetryTimeout = 5;
    CString m_strPrelogonValue;

    // The receive time-out of gateway requests in seconds.
    int GetReceiveTimeout() const { return m_settings.receiveTimeout; }
    int GetConnectTimeout() const { return m_settings.connectTimeout; }
    int GetInternalConnectTimeout() const { return m_nInternalConnectTimeout; }
    CString GetPredefinedOsType() const { return m_strPredefinedOsType; }
    // Settings read by Init (KovServiceSettings, a base, holds them).
    using InitSettings = KovInitSettings;
    const InitSettings& GetInitSettings() const { return m_settings; }
};
