#pragma once
// One VPN event definition: a command run before the tunnel connects
// ("pre-vpn-connect"), after it connected ("post-vpn-connect") or before it
// disconnects ("pre-vpn-disconnect"), with the file whose SHA-256 checksum
// must match before the command may run.
#include "CString.h"

struct kov_obj;

class CKovPortalCfgVpnEvent {
public:
    CKovPortalCfgVpnEvent();
    virtual ~CKovPortalCfgVpnEvent() = default;
    CKovPortalCfgVpnEvent(const CKovPortalCfgVpnEvent&) = default;
    CKovPortalCfgVpnEvent& operator=(const CKovPortalCfgVpnEvent&) = default;

    // Empties command, file, checksum and error message; clears the defined
    // flag (name, context and time-out stay).
    void Reset();
    // Reads the event named m_strName from the configuration's root; true
    // when the element and its command were found.
    bool Parse(const kov_obj* root);
    // The child's text, or the default ("%s: optional %s parameter is not
    // defined.").
    CString GetOptinalStringValue(const kov_obj* event, const char* child, const char* defaultValue) const;
    // True only when the event names a file whose SHA-256 digest equals the
    // checksum: nothing unchecked may run.
    bool IsValid() const;

    CString m_strName;
    CString m_strCommand;
    int m_nAdminContext = 0;
    int m_nTimeout = 0;
    CString m_strFile;
    CString m_strChecksum;
    CString m_strErrorMsg;
    bool m_bDefined = false;
};
