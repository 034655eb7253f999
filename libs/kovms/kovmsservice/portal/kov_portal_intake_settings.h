#pragma once
// The settings the portal configuration intake takes over from the portal's
// configuration into the service (under the service's request lock). The
// service owns one (m_portalSettings) and hands it to the portal run and
// the SCEP enrolment.
#include <vector>

#include "CString.h"
#include "kovplatform/secret_text.h"

struct KovPortalIntakeSettings {
    bool m_bRefreshConfig = false;
    int m_nRefreshConfigInterval = 0;  // hours
    bool m_bDefaultBrowser = true;
    bool m_bUseProxy = true;
    bool m_bTroubleshootingReport = false;
    int m_bManualOnlyDpgc = 0;
    int m_bDpgc = 0;
    int m_bExtDpgc = 0;
    int m_bIntDpgc = 0;
    CString m_strScepProfileName;
    CString m_strUserEmail;
    KovSecretText m_strScepCertAuthCookie;
    int m_nScepRenewalPeriod = 7 * 86400;
    int m_nSaveUserCredentials = 0;
    bool m_bOtpPortal = false;
    bool m_bOtpInternalGateway = false;
    bool m_bOtpExternalGateway = false;
    bool m_bOtpManualGateway = false;
    bool m_bOtpOptions = false;
    bool m_bMfaEnabled = false;
    CString m_strQuarantineAddMessage;
    CString m_strQuarantineRemoveMessage;
    bool m_bLogGateway = false;
    std::vector<CString> m_diagnosticServers;
    int m_nTrafficEnforcement = 0;
    int m_bNoPortalConfig = 0;
    CString m_OID;
    CString m_OIDPL;
    int m_stopOnKerberosFail = 0;
    int m_nPortalTimeout = 5;
    int m_nConnectTimeout = 5;
    int m_nReceiveTimeout = 30;
    int m_nTunnelRetryGracePeriod = 30 * 60;
    int m_nSplitTunnelOption = 0;
};
