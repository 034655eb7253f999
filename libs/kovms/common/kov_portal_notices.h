#pragma once
// What the agent's replies report about the portal: a portal error kept for
// the next portal reply, the configuration's version, whether a failed
// login was the portal's fault rather than the user's, the days until the
// password expires, whether the client must be upgraded, a refresh of the
// configuration the agent asked for, the log service's certificate, how
// long a tunnel outlives a user's logoff, and the MDM server. The service
// owns one; the portal run and the configuration's intake set it, the
// agent's replies and the tunnel read it.
// The flags and numbers are atomic; the texts are copied under the object's
// lock.
#include <atomic>
#include <mutex>

#include "CString.h"

class KovPortalNotices {
public:
    KovPortalNotices() = default;
    KovPortalNotices(const KovPortalNotices&) = delete;
    KovPortalNotices& operator=(const KovPortalNotices&) = delete;

    // A portal error the next portal reply reports as the last error; it
    // is handed out once (empty: none).
    void SetPendingError(const char* error);
    CString TakePendingError();

    // The configuration's "portal-config-version".
    int ConfigVersion() const { return configVersion_.load(); }
    void SetConfigVersion(int version) { configVersion_ = version; }

    // The last failed portal login did not refuse the user: the fault was
    // the portal's, and status 0 reads "Invalid portal" rather than "User
    // authentication failed".
    bool Invalid() const { return invalid_.load(); }
    void SetInvalid(bool invalid) { invalid_ = invalid; }

    // The days until the user's password expires, reported once (0: none).
    void SetPasswordExpiryDays(int days) { passwordExpiryDays_ = days; }
    int TakePasswordExpiryDays() { return passwordExpiryDays_.exchange(0); }

    // A refresh of the configuration the agent asked for is going on.
    bool RefreshInProgress() const { return refreshInProgress_.load(); }
    void SetRefreshInProgress(bool refreshing) { refreshInProgress_ = refreshing; }

    // The portal wants a newer client; the version it offers; an upgrade
    // that was blocked, reported once.
    bool ClientNeedsUpgrade() const { return clientNeedsUpgrade_.load(); }
    void SetClientNeedsUpgrade(bool needed) { clientNeedsUpgrade_ = needed; }
    CString UpgradeVersion() const;
    void SetUpgradeVersion(const char* version);
    void BlockUpgrade() { upgradeBlocked_ = true; }
    bool TakeUpgradeBlocked() { return upgradeBlocked_.exchange(false); }

    // The configuration turns the log service's logging on ("lmx-log").
    bool LmxLog() const { return lmxLog_.load(); }
    void SetLmxLog(bool on) { lmxLog_ = on; }

    // How long (seconds) a tunnel is kept after the user logs off.
    int PreserveTunnelTimeout() const { return preserveTunnelTimeout_.load(); }
    void SetPreserveTunnelTimeout(int seconds) { preserveTunnelTimeout_ = seconds; }

    // The MDM server the configuration names ("host" or "host:port"; empty:
    // none) and its host; SetMdmAddress sets both, ClearMdmAddress only the
    // address (the host stays for the tunnel that uses it).
    void SetMdmAddress(const char* address);
    void ClearMdmAddress();
    CString MdmAddress() const;
    CString MdmHostName() const;
    // The device is enrolled with the MDM server.
    bool MdmEnrolled() const { return mdmEnrolled_.load(); }
    void SetMdmEnrolled(bool enrolled) { mdmEnrolled_ = enrolled; }

private:
    std::atomic<int> configVersion_{0};
    std::atomic<bool> invalid_{false};
    std::atomic<int> passwordExpiryDays_{0};
    std::atomic<bool> refreshInProgress_{false};
    std::atomic<bool> clientNeedsUpgrade_{false};
    std::atomic<bool> upgradeBlocked_{false};
    std::atomic<bool> lmxLog_{false};
    std::atomic<int> preserveTunnelTimeout_{0};
    std::atomic<bool> mdmEnrolled_{false};
    mutable std::mutex textLock_;  // guards the texts below
    CString pendingError_;
    CString upgradeVersion_;
    CString mdmAddress_;
    CString mdmHostName_;
};
