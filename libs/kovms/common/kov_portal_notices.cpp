// The portal notices' texts, under the object's lock.
#include "kov_portal_notices.h"

#include <cstring>

#include "kov_log.h"
#include "kov_text.h"

void KovPortalNotices::SetPendingError(const char* error) {
    std::lock_guard lock(textLock_);
    pendingError_ = text_or_empty(error);
}

// Copying and clearing happen under one lock, so two replies cannot both report the same error,
// and one set in between is not lost.
CString KovPortalNotices::TakePendingError() {
    std::lock_guard lock(textLock_);
    CString error = pendingError_;
    pendingError_.Empty();
    return error;
}

CString KovPortalNotices::UpgradeVersion() const {
    std::lock_guard lock(textLock_);
    return upgradeVersion_;
}

void KovPortalNotices::SetUpgradeVersion(const char* version) {
    std::lock_guard lock(textLock_);
    upgradeVersion_ = text_or_empty(version);
}

void KovPortalNotices::SetMdmAddress(const char* address) {
    std::lock_guard lock(textLock_);
    mdmAddress_ = text_or_empty(address);
    // The whole address is the host name unless a colon follows: "mdm.example.com:8443" has its
    // colon at 15, so the first 15 characters, "mdm.example.com", remain.
    mdmHostName_ = mdmAddress_;
    if (const char* colon = std::strchr(mdmAddress_.c_str(), ':'))
        mdmHostName_ = mdmAddress_.Left(static_cast<int>(colon - mdmAddress_.c_str()));
    KOV_DUMP("Set mdm address %s, hostname %s\n", mdmAddress_.c_str(), mdmHostName_.c_str());
}

// After this MdmAddress is empty while MdmHostName still answers with the former host, until
// SetMdmAddress replaces both.
void KovPortalNotices::ClearMdmAddress() {
    std::lock_guard lock(textLock_);
    mdmAddress_.Empty();
}

CString KovPortalNotices::MdmAddress() const {
    std::lock_guard lock(textLock_);
    return mdmAddress_;
}

CString KovPortalNotices::MdmHostName() const {
    std::lock_guard lock(textLock_);
    return mdmHostName_;
}
