/*
 * Derives answers about the disabled setting and pre-logon transitions from a stored setting, the
 * atomic status and the user names passed in.
 */
#include "kov_service_mode.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "CKovRegKey.h"
#include "kov_log.h"
#include "kov_prelogon_user.h"

namespace {

bool is_prelogon_user(const char* name) {
    return name && std::strcmp(name, kPrelogonUser) == 0;
}

}  // namespace

bool KovServiceMode::ServiceDisabled() const {
    // A missing or non-numeric value counts as 0, so "yes" leaves the service enabled while "1" or
    // "-1" disables it.
    const std::string value = CKovRegKey::ReadText("KovQvS", "disable-tavro", 256);
    const int disabled = value.empty() ? 0 : std::atoi(value.c_str());
    KOV_DUMP("nDisable is %d\n", disabled);
    if (disabled == 0)
        return false;
    KOV_DEBUG("QV is disabled.\n");
    return true;
}

bool KovServiceMode::InPrelogon() const {
    // Loaded once so both comparisons see the same status.
    const int status = PrelogonStatus();
    return status == 1 || status == 4 || ServiceOnly();
}

// With status 2, user "ann" and previous user "pre-logon" give true; a null previous user gives
// false.
bool KovServiceMode::UserJustLoggedOnInPrelogon(const char* user, const char* previousUser) const {
    return PrelogonStatus() == 2 && !is_prelogon_user(user) && is_prelogon_user(previousUser);
}

// The reverse handover, under status 4; a null previous user counts as not being "pre-logon".
bool KovServiceMode::UserJustLoggedOffInPrelogon(const char* user, const char* previousUser) const {
    return PrelogonStatus() == 4 && is_prelogon_user(user) && !is_prelogon_user(previousUser);
}

bool KovServiceMode::UserJustLoggedOnOrOffInPrelogon(const char* user, const char* previousUser) const {
    return UserJustLoggedOnInPrelogon(user, previousUser) || UserJustLoggedOffInPrelogon(user, previousUser);
}
