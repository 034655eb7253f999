#pragma once
// Where the network discovery stands, as the discovery's passes, the
// gateways, the portal run and the service read and set it: whether the user
// disconnected, a pass runs, is asked for again or reached a result, which
// kind of pass runs, and what the last logins and the portal's answers left
// for the next pass. The service owns one and hands it to the parts that use
// it; every fact is an atomic of its own, read and set from any thread.
#include <atomic>

class KovDiscoveryState {
public:
    KovDiscoveryState() = default;
    KovDiscoveryState(const KovDiscoveryState&) = delete;
    KovDiscoveryState& operator=(const KovDiscoveryState&) = delete;

    // The user disconnected: set by disconnect, stop, exit and a manual
    // gateway switch, cleared by connect; no reconnect while it is set.
    bool IsDisconnectSet() const { return disconnect_.load(); }
    void SetDisconnectFlag(bool disconnect) { disconnect_.store(disconnect); }

    // A pre-logon user's rename failed the gateway's authentication.
    bool IsPrelogonRenameAuthFail() const { return prelogonRenameAuthFail_.load(); }
    void SetPrelogonRenameAuthFail(bool failed) { prelogonRenameAuthFail_.store(failed); }

    // A pass runs.
    bool IsDiscoverInProgress() const { return inProgress_.load(); }
    void SetDiscoverInProgress(bool running) { inProgress_.store(running); }

    // A resume during a pass asked for one more pass.
    bool IsRedoNetworkDiscover() const { return redo_.load(); }
    void SetRedoNetworkDiscover() { redo_.store(true); }
    void ClearRedoNetworkDiscover() { redo_.store(false); }

    // A pass (or a manual gateway selection) reached a usable result; kept
    // until the next pass starts.
    bool IsNetworkDiscoverDone() const { return done_.load(); }
    void SetNetworkDiscoverDone(bool done) { done_.store(done); }

    // The pass tries the internal gateways (until it turns to the external
    // ones).
    bool IsInternalDiscovery() const { return internal_.load(); }
    void SetInternalDiscovery(bool internal) { internal_.store(internal); }

    // The portal asks the user to accept the terms before a tunnel.
    bool IsFedMandateEnabled() const { return fedMandate_.load(); }
    void SetFedMandateEnabled(bool enabled) { fedMandate_.store(enabled); }

    // Advanced internal host detection leaves the readiness to the first
    // internal gateway's answer.
    bool IsSkipReadyForAdvancedIhd() const { return skipReadyForAdvancedIhd_.load(); }
    void SetSkipReadyForAdvancedIhd(bool skip) { skipReadyForAdvancedIhd_.store(skip); }

    // The portal's edition: 0 "tavro-lite", 1 "tavro-full".
    int GetEdition() const { return edition_.load(); }
    void SetEdition(int edition) { edition_.store(edition); }

    // The portal's answer allows only manual connects to the external
    // gateways.
    bool IsConnectManualOnly() const { return connectManualOnly_.load(); }
    void SetConnectManualOnly(bool manualOnly) { connectManualOnly_.store(manualOnly); }

    // The portal login authenticates the user (false once a login was
    // refused or the user has to answer first).
    bool GetUserAuthentication() const { return userAuthentication_.load(); }
    void SetUserAuthentication(bool authenticated) { userAuthentication_.store(authenticated); }

private:
    std::atomic<bool> disconnect_{false};
    std::atomic<bool> prelogonRenameAuthFail_{false};
    std::atomic<bool> inProgress_{false};
    std::atomic<bool> redo_{false};
    std::atomic<bool> done_{false};
    std::atomic<bool> internal_{false};
    std::atomic<bool> fedMandate_{false};
    std::atomic<bool> skipReadyForAdvancedIhd_{false};
    std::atomic<int> edition_{1};
    std::atomic<bool> connectManualOnly_{false};
    std::atomic<bool> userAuthentication_{true};
};
