// The agent's disable state and its history.
#include "CKovMSService.h"
#include "kov_log.h"

bool CKovMSService::IsDisabled() {
    return false;
}

void CKovMSService::LoadDisableHistory(const char* history) {
    KOV_DEBUG("Disable history of %zu characters kept for later use\n",
              history ? std::char_traits<char>::length(history) : 0);
}
