#pragma once
// How the service runs at this moment: the way it was started (service only,
// headless, as the system's daemon), whether it runs or is ending, whether
// the agent, the enforcer and FIPS-CC mode are on, the connect mode (on
// demand, pre-logon, pre-logon then on demand), the platform's pre-logon
// status and the device's sleep. The service sets each fact where it learns
// it; the parts read them on their own threads, so each is an atomic.
#include <atomic>

class KovServiceMode {
public:
    // ---- how the service was started ----
    bool ServiceOnly() const { return serviceOnly_.load(); }
    void SetServiceOnly(bool on) { serviceOnly_ = on; }
    // No agent answers prompts: requests that need one are refused.
    bool Headless() const { return headless_.load(); }
    void SetHeadless(bool on) { headless_ = on; }
    // The service runs as the system's daemon (the pre-logon thread's
    // condition); the platform's service says it is not.
    bool Daemon() const { return daemon_.load(); }
    void SetDaemon(bool on) { daemon_ = on; }

    // ---- its life ----
    // Cleared once by the stop.
    bool Running() const { return running_.load(); }
    void SetRunning(bool on) { running_ = on; }
    // The agent asked the service to exit; a portal login clears it.
    bool Exiting() const { return exiting_.load(); }
    void SetExiting(bool on) { exiting_ = on; }

    // ---- what is switched on ----
    // The agent is enabled (a disable request turns it off).
    bool AgentEnabled() const { return agentEnabled_.load(); }
    void SetAgentEnabled(bool on) { agentEnabled_ = on; }
    // The user disabled the client: the "KovQvS" setting "disable-tavro",
    // read anew at each call.
    bool ServiceDisabled() const;
    bool EnforcerEnabled() const { return enforcerEnabled_.load(); }
    void SetEnforcerEnabled(bool on) { enforcerEnabled_ = on; }
    bool FipsCcActive() const { return fipsCcActive_.load(); }
    void SetFipsCcActive(bool on) { fipsCcActive_ = on; }

    // ---- the connect mode ----
    bool OnDemand() const { return onDemand_.load(); }
    void SetOnDemand(bool on) { onDemand_ = on; }
    bool PrelogonEnabled() const { return prelogonEnabled_.load(); }
    void SetPrelogonEnabled(bool on) { prelogonEnabled_ = on; }
    bool PrelogonThenOnDemand() const { return prelogonThenOnDemand_.load(); }
    void SetPrelogonThenOnDemand(bool on) { prelogonThenOnDemand_ = on; }
    // How the gateway was chosen, as status replies name it ("connect-mode"):
    // 0 by the discovery, 1 by the user.
    unsigned ConnectMode() const { return connectMode_.load(); }
    void SetConnectMode(unsigned mode) { connectMode_ = mode; }
    // The internal network is detected by reaching an internal gateway too.
    bool AdvancedInternalHostDetection() const { return advancedIhd_.load(); }
    void SetAdvancedInternalHostDetection(bool on) { advancedIhd_ = on; }
    // The portal is reached over IPv6 first (a failed pre-login flips it).
    bool PortalPrefersIpv6() const { return portalPrefersIpv6_.load(); }
    void SetPortalPrefersIpv6(bool on) { portalPrefersIpv6_ = on; }

    // ---- pre-logon ----
    // The platform's pre-logon status: 0 none, 1 in pre-logon, 2 a user
    // logged on after pre-logon, 4 the user logged off into pre-logon.
    int PrelogonStatus() const { return prelogonStatus_.load(); }
    void SetPrelogonStatus(int status) { prelogonStatus_ = status; }
    // Nobody has logged on yet (or the service runs without users).
    bool InPrelogon() const;
    // The user (URL-encoded) took over from the "pre-logon" user that
    // previousUser names, or handed back to it.
    bool UserJustLoggedOnInPrelogon(const char* user, const char* previousUser) const;
    bool UserJustLoggedOffInPrelogon(const char* user, const char* previousUser) const;
    bool UserJustLoggedOnOrOffInPrelogon(const char* user, const char* previousUser) const;
    // A pre-logon portal login is in progress.
    bool PrelogonInProcess() const { return prelogonInProcess_.load(); }
    void SetPrelogonInProcess(bool on) { prelogonInProcess_ = on; }
    // How long the pre-logon thread waits before it tries the portal again,
    // in ms (0: its default); a refused pre-logon user waits longer.
    int PrelogonRetryIntervalMs() const { return prelogonRetryIntervalMs_.load(); }
    void SetPrelogonRetryIntervalMs(int ms) { prelogonRetryIntervalMs_ = ms; }
    // A tunnel is never preserved across a logoff on this platform.
    bool InPreservedTunnel() const { return false; }

    // ---- the device's sleep ----
    bool InModernStandby() const { return modernStandby_.load(); }
    void SetInModernStandby(bool on) { modernStandby_ = on; }
    // Set by a resume; the next discovery pass takes it.
    bool JustResumed() const { return justResumed_.load(); }
    void SetJustResumed(bool on) { justResumed_ = on; }

private:
    std::atomic<bool> serviceOnly_{false};
    std::atomic<bool> headless_{false};
    std::atomic<bool> daemon_{true};
    std::atomic<bool> running_{true};
    std::atomic<bool> exiting_{false};
    std::atomic<bool> agentEnabled_{true};
    std::atomic<bool> enforcerEnabled_{false};
    std::atomic<bool> fipsCcActive_{false};
    std::atomic<bool> onDemand_{false};
    std::atomic<bool> prelogonEnabled_{false};
    std::atomic<bool> prelogonThenOnDemand_{false};
    std::atomic<unsigned> connectMode_{0};
    std::atomic<bool> advancedIhd_{false};
    std::atomic<bool> portalPrefersIpv6_{true};
    std::atomic<int> prelogonStatus_{0};
    std::atomic<bool> prelogonInProcess_{false};
    std::atomic<int> prelogonRetryIntervalMs_{0};
    std::atomic<bool> modernStandby_{false};
    std::atomic<bool> justResumed_{false};
};
