#pragma once
// What the gateway login, its credentials and its JNLP page share: outside
// text as the log shows it, and whether single sign-on can be offered.
#include <cstddef>
#include <string>

#include "kov_log_text.h"
#include "tunnel/CControlManager.h"

// Outside text shown in the log: secrets masked, control characters
// escaped, bounded.
inline std::string for_log(const char* text, size_t limit = 4096) {
    return kov_log_text(text, limit);
}

// Single sign-on needs the logged-on user's credential, which only the
// desktop client has.
inline bool sso_enabled() {
    CControlManager* manager = CControlManager::GetInstance();
    return manager && manager->IsClientOsWindows();
}
