/*
 * Fills one gateway entry from the caller's values, with null texts stored as empty ones.
 */
#include "CKovCfgGateway.h"

int CKovCfgGateway::SetData(const char* host, const char* description, int priority, bool internal,
                            bool manual, const char* ipv6, bool ipv6ListForm) {
    // Tested before the first assignment, so a refused call leaves the entry unchanged. An empty
    // text passes; only two nulls fail.
    if (!host && !ipv6)
        return -1;
    m_strHost = host ? host : "";
    m_strDescription = description ? description : "";
    m_iPriority = priority;
    m_bInternal = internal;
    bManual = manual;
    m_strIPv6 = ipv6 ? ipv6 : "";
    m_bIPv6ListForm = ipv6ListForm;
    return 0;
}
