#pragma once
// What the portal stage keeps from one run to the next: switches of the
// connect request, what the pre-login learnt, the certificate and failure
// flags, the last-login credential copy, and the cached configuration's
// files and digests. Owned by the service, worked on by the portal run
// (kov_portal_run.h) under the service's request lock.
#include <cstdint>
#include <string>
#include <vector>

#include "CString.h"
#include "kovplatform/secret_text.h"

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
    CString defaultBrowser;
    KovSecretText casToken;
    CString casUserName;
    int samlLoadCache = 0;
    CString samlErrorText;
    bool samlAuthError = false;
    CString newWinUser;
    CString winUser;
    CString partnerApp;
    CString mdmConnectMethod;
    CString userHomePath;              // the request's "path"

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
    // Why the configuration of this run came from the cache: the portal's
    // failure, as a connect's ending would name it (empty: it did not).
    std::string savedConfigCause;
    bool configMalformed = false;   // the login's answer (the configuration) could not be read
    bool configUnparsable = false;  // the last text ProcessPortalConfig was given did not parse
    bool clientCertRequiredMessage = false;
    bool loginIssue = false;           // the login got no answer
    bool digestMatched = false;
    bool clearUserAuthCookie = false;
    bool needsUpgrade = false;
    CString clientUpgrade;
    bool invalidCookie = false;
    CString portalClientVersion;       // the configuration's "version"
    int userGroupNotLoaded = 0;        // the portal has no configuration for the user's group
    int canContinueIfCertInvalid = 1;  // "can-continue-if-portal-cert-invalid"

    // ---- last login ----
    int64_t lastAnswerTime = 0;
    int64_t lastConfigTime = 0;
    CString lastConnectedPortal;
    CString domainAndUsername;
    CString lastLoginUser;
    std::vector<unsigned char> lastLoginPasswordSlot;  // enciphered

    // ---- the cached configuration ----
    CString cachedCfgFile;
    CString cachedDigestFile;
    CString cachedOldFile;
    CString cachedHex;
    CString configDigest;  // sent as "config-digest"
    unsigned char cfgDigest[16] = {};
    unsigned char prevCfgDigest[16] = {};
    unsigned char gatewayDigest[16] = {};  // the gateway list's, as the last login stored it
};
