#pragma once
// The flags the network discovery keeps in the service: whether the agent is
// enabled, the device just resumed, the user disconnected, a pass runs or
// reached a result, and what the last logins and gateway answers left for the
// next pass. The service derives from KovDiscoveryFlags, so the members keep
// their names there; the discovery passes (KovDiscoveryPass) work on them
// through a reference.
#include <atomic>

struct KovDiscoveryFlags {
    // The user disconnected: set by disconnect, stop, exit and a manual
    // gateway switch, cleared by connect; no reconnect while it is set.
    std::atomic<bool> m_bDisconnect{false};
    std::atomic<bool> m_bPrelogonRenameAuthFail{false};
    std::atomic<bool> m_bDiscoverInProgress{false};
    std::atomic<bool> m_bRedoNetworkDiscover{false};  // set by a resume during a pass
    // A pass (or a manual gateway selection) reached a usable result.
    std::atomic<bool> m_bNetworkDiscoverDone{false};
    std::atomic<int> m_bInternalDiscovery{0};
    std::atomic<bool> m_bFedMandateEnabled{false};
    std::atomic<bool> m_bSkipReadyForAdvancedIhd{false};
    std::atomic<int> m_nEdition{1};  // 0 "tavro-lite", 1 "tavro-full"
    std::atomic<int> m_bConnectManualOnly{0};
    std::atomic<int> m_bManualGatewayLogin{0};
    std::atomic<int> m_nLocalSystemError2Count{0};
    std::atomic<bool> m_bUserAuthentication{true};

    bool IsPrelogonRenameAuthFail() const { return m_bPrelogonRenameAuthFail.load(); }
    void SetPrelogonRenameAuthFail(bool failed) { m_bPrelogonRenameAuthFail = failed; }
    bool GetUserAuthentication() const { return m_bUserAuthentication.load(); }
    void SetUserAuthentication(bool authenticated) { m_bUserAuthentication = authenticated; }
    bool IsDiscoverInProgress() const { return m_bDiscoverInProgress.load(); }
    bool IsNetworkDiscoverDone() const { return m_bNetworkDiscoverDone.load(); }
    void SetNetworkDiscoverDone() { m_bNetworkDiscoverDone = true; }
    void SetRedoNetworkDiscover() { m_bRedoNetworkDiscover = true; }
    void SetDisconnectFlag(bool disconnect) { m_bDisconnect = disconnect; }
    bool IsDisconnectSet() const { return m_bDisconnect.load(); }
    int GetEdition() const { return m_nEdition.load(); }
};
