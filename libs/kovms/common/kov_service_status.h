#pragma once
// The service's running status: the state text and last error the agent
// reads, the VPN status, the network type, the driver's flags.
// The service derives from KovServiceStatus, so the members keep their
// names there.
#include <atomic>
#include <cstddef>
#include <mutex>

#include "CString.h"
#include "kov_network_kind.h"
#include "kov_vpn_status.h"

inline constexpr size_t KOV_STATE_TEXT_MAX = 127;

struct KovServiceStatus {
    mutable std::mutex m_csState;
    CString m_strState;
    CString m_strConnectingGateway;  // guarded by m_csState
    mutable std::mutex m_csLastError;
    CString m_strLastError;
    int m_nManualGatewayState = 0;
    std::atomic<int> m_dwNetworkType{KOV_NETWORK_EXTERNAL};
    std::atomic<int> m_nIPv6NetworkResult{0};
    std::atomic<bool> m_bDriverStarted{false};
    std::atomic<bool> m_bDriverConnected{false};
    std::atomic<int> m_nLocalSystemError{0};
    std::atomic<int> m_dwVpnStatus{QV_VPN_STATUS_DISCONNECTED};
    std::atomic<bool> m_bTroubleshootingActive{false};

    bool IsDriverStarted() const { return m_bDriverStarted.load(); }
    bool IsDriverConnected() const { return m_bDriverConnected.load(); }
    // 1 while connecting to a manually selected gateway.
    int GetStateInDword() const { return m_nManualGatewayState; }
    int GetNetworkTypeValue() const { return m_dwNetworkType.load(); }
    void SetNetworkTypeValue(int type) { m_dwNetworkType.store(type); }
    bool IsTroubleshootingActive() const { return m_bTroubleshootingActive.load(); }
    void SetTroubleshootingActive(bool active) { m_bTroubleshootingActive = active; }
};
