#pragma once
// What one portal connect keeps between the connect request, the pre-login
// and the login: switches of the request, what the pre-login learnt, the
// certificate and failure flags, and the last-login credential copy. Owned
// by the service and used under its request lock.
#include <cstdint>
#include <vector>

#include "CString.h"

inline constexpr char KOV_EMPTY_USER_NAME[] = "___empty_username___";
inline constexpr int KOV_PORTAL_CLIENT_VERSION = 4100;

struct KovPortalStage {
    // ---- the connect request ----
    bool allowCached = true;
    bool forceUseCached = false;       // "use-cached-portal"
    bool fromPrelogonThread = false;   // "prelogon-portal-msg"
    bool verifyCertificate = true;     // "portal-certificate-verification"
    bool additionalCheck = true;
    bool preLogonThenOnDemand = false;
    bool allowLocalAccess = false;
    bool passwordChangePending = false;
    CString defaultBrowser;
    CString casToken;                  // secret
    CString casUserName;
    int samlLoadCache = 0;
    CString samlErrorText;
    bool samlAuthError = false;
    CString newWinUser;
    CString winUser;
    CString partnerApp;
    CString mdmConnectMethod;
    CString jailBroken;
    CString mobileId;

    // ---- what the pre-login learnt ----
    bool autosubmit = false;
    CString ccUserName;                // plain user part
    CString ccUserNameEncoded;
    CString casAuth{"no"};             // the portal's "cas-auth"
    bool kerberosSuccess = false;
    CString connectedIp;               // the portal's "connected-ip"
    int64_t lastPreloginTime = 0;

    // ---- certificate and failure flags of the current login ----
    uint32_t certErrorBits = 0;
    int certErrorFlag = 0;
    bool certVerified = false;
    uint32_t tcpConnectMs = 0;
    unsigned char proxyAuthOk = 1;
    unsigned char clientCertRequired = 0;
    uint32_t transportFailure = 0;  // the HTTP client's error of the last failed portal request
    bool answerMalformed = false;   // the pre-login answer could not be read
    bool clientCertRequiredMessage = false;
    bool loginIssue = false;           // the login got no answer
    bool passwordEmpty = false;
    bool digestMatched = false;
    bool clearUserAuthCookie = false;
    bool needsUpgrade = false;
    CString clientUpgrade;

    // ---- last login ----
    int64_t lastAnswerTime = 0;
    int64_t lastConfigTime = 0;
    CString lastConnectedPortal;
    CString domainAndUsername;
    CString lastLoginUser;
    std::vector<unsigned char> lastLoginPasswordSlot;  // enciphered
};
