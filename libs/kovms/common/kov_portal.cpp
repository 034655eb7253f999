/*
 * Keeps the portal's state for concurrent readers and writers. Configuration, region code and name
 * each have a lock of their own, held just long enough to copy or swap, so no two are nested and
 * the tunnel callback and the settings access run outside them. Getters return copies or a shared
 * pointer. The region code also goes to the settings, from which it can be restored.
 */
#include "kov_portal.h"

#include "CKovRegKey.h"
#include "kov_log.h"
#include "kov_log_text.h"
#include "kovplatform/platform_error.h"

std::shared_ptr<CKovPortalCfg> KovPortal::Config() const {
    std::lock_guard lock(cfgLock_);
    return cfg_;
}

void KovPortal::SetConfig(std::shared_ptr<CKovPortalCfg> cfg) {
    std::shared_ptr<CKovPortalCfg> old;
    {
        std::lock_guard lock(cfgLock_);
        if (cfg == cfg_)
            return;
        old = std::move(cfg_);
        cfg_ = std::move(cfg);
    }
    // The old configuration goes here, outside the lock, unless a reader
    // still holds it.
}

CString KovPortal::RegionCode() const {
    std::lock_guard lock(regionLock_);
    return regionCode_;
}

void KovPortal::SetRegionCode(const char* code) {
    // An empty callback counts as no tunnel. While the tunnel is up neither the member nor the
    // stored value changes.
    if (tunnelConnected_ && tunnelConnected_()) {
        KOV_DEBUG("REGION_PRIO, do not set region code while tunnel is on\n");
        return;
    }
    // Null clears the code, in memory and in the settings.
    const char* text = code ? code : "";
    {
        std::lock_guard lock(regionLock_);
        regionCode_ = text;
    }
    CKovRegKey settings("Settings", 1);
    settings.SetRegValue("regioncode", text);
    KOV_DEBUG("REGION-PRIO, save region code %s\n", kov_log_text(text).c_str());
}

// Fills just the member: it writes nothing back and does not ask whether the tunnel is up.
void KovPortal::RestoreRegionCode() {
    const std::string code = CKovRegKey::ReadText("Settings", "regioncode", 256);
    {
        std::lock_guard lock(regionLock_);
        regionCode_ = code.c_str();
    }
    KOV_DEBUG("REGION-PRIO, cached region code is %s\n", code.c_str());
}

CString KovPortal::Name() const {
    std::lock_guard lock(nameLock_);
    return name_;
}

void KovPortal::SetName(const char* name) {
    std::lock_guard lock(nameLock_);
    name_ = name ? name : "";
}

// invalidPortal matters for code 0 alone; code 3 has no text of its own and reads as unknown.
const char* KovPortal::StatusText(int code, bool invalidPortal) {
    switch (code) {
    case 0: return invalidPortal ? "Invalid portal" : "User authentication failed";
    case 1: return "Connected";
    case 2: return "Using cached portal config";
    case 4: return "Proxy Authentication Required";
    case 5: return "Invalid portal config version";
    case 6: return "Client Cert Required";
    case 7: return "Gateway Client Cert Required";
    case 8: return "No portal configuration";
    case 9:
    case 10: return "kerberos autheticate failed";
    case 11: return "Local Cert Error";
    default: return "Unknown portal status";
    }
}
