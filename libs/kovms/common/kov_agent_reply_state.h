#pragma once
// The state of the agent conversation's replies. Most of it is read without
// the request lock, as the replies' kind-specific part runs outside it. The
// service derives from it, so the members keep their names there.
#include <atomic>
#include <cstdint>

#include "CString.h"
#include "kov_saml_state.h"

struct KovAgentReplyState {
    CString m_strPendingPortalError;
    int m_nPortalConfigVersion = 0;
    std::atomic<int64_t> m_tConnectTime{0};
    bool m_bPortalInvalid = false;
    int m_nPasswdExpireDays = 0;
    bool m_bCheckVersion = false;
    CString m_strPortal;  // under m_csDiscoveryTexts (GetPortal, SetPortal)
    CString m_strMdmAddress;
    CString m_strMdmHostName;
    bool m_bMdmEnrolled = false;
    CString m_strManualGateway;
    bool m_bGatewayStatus = false;
    bool m_bPortalKerberos = false;
    bool m_bPortalClientCert = false;  // "autosubmit" of the user_credential reply
    CString m_strPortalCcUserName;
    bool m_bPortalCasAuth = false;
    KovSamlState m_saml;              // the portal's SAML or CAS login
    int m_nCasAuthStatus = KOV_SAML_NOT_SAML;
    bool m_bCasCredential = false;
    KovAuthPrompt m_portalAuth;
    KovAuthPrompt m_gatewayAuth;
    bool m_bGatewayCert = false;
    bool m_bGatewayCertCompanion = false;
    CString m_strCurrentGateway;
    bool bUseCCUserGateway = false;
    char ccUserNameGateway[256] = {};
    bool m_bUpgradeBlocked = false;
    bool m_bLmxLog = false;
    std::atomic<bool> m_bRefreshInProgress{false};
    bool m_bClientNeedsUpgrade = false;
    unsigned char m_disablePasscodeDigest[16] = {};
    CString m_strChallengeMsg;
    CString m_strUpgradeVersion;
    int m_nPreserveTunnelTimeout = 0;
    CString m_strImportStatus;
    CString m_strGatewayFailedName;
    CString m_strGatewayFailedType;
    CString m_strGatewayFailedError;
    int m_nReportStatus = 0;
    int m_nReportProgress = 0;
    int m_nDiagStatus = 0;
    int m_nDiagProgress = 0;
    CString m_strDiagError;
    bool m_bDemInstalledByPolicy = false;
    CString m_strDemInstallMode;
    CString m_strDemOnOffTime;
    bool m_bClientCertRequired = false;  // the portal's pre-login asked for one
};
