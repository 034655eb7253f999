#pragma once
// One gateway entry of the portal configuration.
#include "CString.h"

class CKovCfgGateway {
public:
    CKovCfgGateway() = default;
    ~CKovCfgGateway() = default;
    CKovCfgGateway(const CKovCfgGateway&) = delete;
    CKovCfgGateway& operator=(const CKovCfgGateway&) = delete;

    // 0, or -1 when both the host and the IPv6 address are null.
    int SetData(const char* host, const char* description, int priority, bool internal, bool manual,
                const char* ipv6, bool ipv6ListForm);

    CString m_strHost;
    CString m_strDescription;
    int m_iPriority = 1;
    bool bManual = false;
    bool m_bInternal = true;
    CString m_strIPv6;
    bool m_bIPv6ListForm = false;
};
