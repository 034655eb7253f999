#pragma once
// The portal as the parts see it: its configuration in use, its status, its
// address, the region code the portal (or a gateway) gave and when a gateway
// last changed it. The service owns one; the portal run sets it, the
// gateways, the discovery, the periphery and the host information read it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "CString.h"
#include "kov_portal_address.h"

class CKovPortalCfg;

class KovPortal {
public:
    // tunnelConnected says whether the VPN tunnel is up: the region code
    // does not change while it is.
    explicit KovPortal(std::function<bool()> tunnelConnected) : tunnelConnected_(std::move(tunnelConnected)) {}
    KovPortal(const KovPortal&) = delete;
    KovPortal& operator=(const KovPortal&) = delete;

    // The configuration in use (null before the first one); a reader keeps
    // the one it got alive while a new one replaces it.
    std::shared_ptr<CKovPortalCfg> Config() const;
    void SetConfig(std::shared_ptr<CKovPortalCfg> cfg);

    // The portal's status: 0 not connected, 1 connected, 2 the cached
    // configuration in use, other values the failure the retrieval met.
    int Status() const { return status_.load(); }
    void SetStatus(int status) { status_.store(status); }

    // The status as the agent reads it ("Connected", "Using cached portal
    // config", ...); invalidPortal: status 0 reads "Invalid portal" rather
    // than "User authentication failed".
    static const char* StatusText(int code, bool invalidPortal);

    // Its address as the last connect worked it out.
    KovPortalAddress& Address() { return address_; }
    const KovPortalAddress& Address() const { return address_; }

    // The region code: set and kept in "Settings" ("regioncode") unless the
    // tunnel is up; RestoreRegionCode reads the kept one back.
    CString RegionCode() const;
    void SetRegionCode(const char* code);
    void RestoreRegionCode();
    // When a gateway last changed the region code (seconds since 1970; 0 never).
    int64_t RegionChangeTime() const { return regionChangeTime_.load(); }
    void SetRegionChangeTime(int64_t seconds) { regionChangeTime_.store(seconds); }

    // The portal as the user named it (host, address or URL).
    CString Name() const;
    void SetName(const char* name);

private:
    std::function<bool()> tunnelConnected_;
    mutable std::mutex cfgLock_;
    std::shared_ptr<CKovPortalCfg> cfg_;
    std::atomic<int> status_{0};
    KovPortalAddress address_;
    mutable std::mutex regionLock_;
    CString regionCode_;
    std::atomic<int64_t> regionChangeTime_{0};
    mutable std::mutex nameLock_;
    CString name_;
};
