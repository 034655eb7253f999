#pragma once
// Values the portal configuration's intake sets beside KovPortalIntakeSettings:
// the proxy auto-configuration, single sign-on mode, connect method, portal
// name, the gateways' user cookie, the user switch's tunnel rename
// time-out (the pre-logon one lives in the user switch state) and the
// certificate check of the portal. The service owns one (m_portalValues)
// and hands it to the portal run and the portal's certificate files.
#include "CString.h"

struct KovPortalConfigValues {
    CString m_strAutoProxyPac;
    int m_nSsoMode = 1;
    CString m_strConnectMethod;
    CString m_strPortalName;
    CString m_strAgentUserOverrideKey;
    int m_nUserSwitchTunnelRenameTimeout = 0;
    bool m_bDisplayTunnelFallback = true;
    bool m_bPortalCfgDigestMatched = false;
    bool m_bVerifyPortalCertificate = false;
    void* m_portalCC = nullptr;  // no configuration-criteria object exists
};
