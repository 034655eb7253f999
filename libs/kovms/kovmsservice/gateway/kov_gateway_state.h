#pragma once
// What a gateway session record knows, as one value: CKovGateway derives
// from KovGatewayState, so the members keep their names there, and a copy
// of the record copies the state whole (no member can be left behind). The
// texts the record owns (host, addresses, configuration answer, HIP
// notification) and its plain-cookie buffer stay in CKovGateway, which
// copies them apart because it decides who owns them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CString.h"
#include "kov_saml_state.h"
#include "kovplatform/secret_text.h"
#include "tunnel/kov_plain_cookie.h"  // the cookie buffer's size

class IKovGatewayRecordHost;

// Sizes of the fixed text members.
inline constexpr size_t KOV_GW_USER_RAW_SIZE = 1280;
inline constexpr size_t KOV_GW_USER_SIZE = 3840;
inline constexpr size_t KOV_GW_CC_USER_SIZE = 768;
inline constexpr size_t KOV_GW_CC_USER_RAW_SIZE = 256;
inline constexpr size_t KOV_GW_DOMAIN_SIZE = 768;
inline constexpr size_t KOV_GW_DOMAIN_RAW_SIZE = 256;
inline constexpr size_t KOV_GW_PASSWORD_SIZE = 768;
inline constexpr size_t KOV_GW_DESCRIPTION_SIZE = 80;
inline constexpr size_t KOV_GW_PROXY_SIZE = 770;
inline constexpr size_t KOV_GW_IPV6_TEXT_SIZE = 65;
// Largest answer body SendNReceive takes.
inline constexpr size_t KOV_GW_MAX_ANSWER = 16777216;

// What a HIP round learns of the gateway and the live session takes over
// from the copy the round ran on: its schedule, the latency report and the
// authentication cookie a re-login during the round may have renewed.
struct KovGatewayHipState {
    CString m_strLastHipSentTime;
    unsigned char m_encAuthCookie[KOV_GW_AUTH_COOKIE_SIZE] = {};
    int32_t m_nAuthCookieLen = 0;
    uint32_t m_dwHipReportDelay = 0;
    int64_t m_tLastHipCheckSent = 0;
    int32_t m_nPostTunnelLatency = -1;
    uint8_t m_bReportLatency = 0;

    bool operator==(const KovGatewayHipState&) const = default;
};

struct KovGatewayState : KovGatewayHipState {
    IKovGatewayRecordHost* m_host = nullptr;  // the service that runs the record
    uint32_t m_nCertFlags = 0;
    // The dates of the certificate the last probe met: 1 past its end, -1
    // before its start, 0 within them (or none read).
    int8_t m_nCertDateFault = 0;
    uint8_t m_bConnectFailed = 0;
    uint8_t m_bIpv4MappedIpv6 = 0;
    int32_t m_bLoggedIn = 0;
    int32_t m_bInvalidUserCredential = 0;
    uint8_t m_bAuthCookieRejected = 0;
    int32_t m_bTunnelNeeded = 0;
    bool m_bJnlpEndsEarly = false;  // the last login document ended before its tunnel argument
    CString m_strPreferredIP;
    CString m_strPreferredIPv6;
    CString m_strRegion;
    char m_szJnlpArg13[32] = {};
    char m_szClientIP[32] = {};
    uint32_t m_nClientIP = 0;
    char m_szClientIPv6[KOV_GW_IPV6_TEXT_SIZE] = {};
    unsigned char m_clientIPv6[16] = {};
    int32_t m_nResponseTime = 0;
    int32_t m_nHandshakeTime = 0;    // first measurement number
    int32_t m_nTcpConnectTime = 0;   // second measurement number
    int32_t m_nSelectionWeight = 0;  // third measurement number
    char m_szRemoteHostV6[KOV_GW_IPV6_TEXT_SIZE] = {};
    uint32_t m_nRemoteIP = 0;
    uint8_t m_bHostProcessed = 0;
    uint8_t m_bMeasured = 0;
    unsigned char m_remoteIPv6[16] = {};
    uint16_t m_nPort = 0;
    int32_t m_nPriority = 0;
    int32_t m_nOrigPriority = 0;
    int32_t m_bManual = 0;
    int32_t m_bSelectedManually = 0;  // manual-connect flag
    uint8_t bUseCCUser = 0;
    uint8_t m_bAuthFailedPasswordEmpty = 0;
    CString m_strPreVpnConnectError;
    CString m_strPostVpnConnectError;
    CString m_strPreVpnDisconnectError;
    int32_t m_bOtpGateway = 0;
    uint8_t m_bChallenge = 0;
    uint8_t m_bKerberos = 0;
    uint8_t m_bConnectedGwIpDone = 0;
    uint8_t m_bSso = 0;
    uint8_t m_bSkipDetermineUser = 0;
    uint8_t m_bNlb = 0;
    uint8_t m_bFallBackToPortalAuth = 0;
    CString m_szPrivateIP;
    CString m_szPrivateIPv6;
    CString m_strNlbText;
    int64_t m_tLoginTime = 0;
    char m_szUserNameRaw[KOV_GW_USER_RAW_SIZE] = {};
    char m_userName[KOV_GW_USER_SIZE] = {};
    char m_szCCUserName[KOV_GW_CC_USER_SIZE] = {};
    char m_szCCUserNameRaw[KOV_GW_CC_USER_RAW_SIZE] = {};
    char m_szDomain[KOV_GW_DOMAIN_SIZE] = {};
    char m_szDomainRaw[KOV_GW_DOMAIN_RAW_SIZE] = {};
    int32_t m_nEncryptedPasswordLen = 0;
    unsigned char m_encPassword[KOV_GW_PASSWORD_SIZE] = {};
    CString m_strAuthMessage;
    char m_szDescription[KOV_GW_DESCRIPTION_SIZE] = {};
    int32_t m_bBestGateway = 0;
    CString m_strKovosVersion;
    uint8_t m_bUseIpv6 = 0;
    uint8_t m_bUseIpv6Actual = 0;
    uint8_t m_bHostIsName = 0;
    uint8_t m_bAuthApi = 0;
    uint8_t m_bProbed = 0;
    uint8_t m_bUseConnectedIP = 0;
    int32_t m_bUserCanceled = 0;
    int32_t m_nPreTunnelLatency = -1;
    // The pre-login's and logout's SAML and CAS texts ("saml-auth-status" -2
    // when not asked, -1 when absent).
    KovSamlState m_saml;
    CString m_strUsernameLabel;
    CString m_strPasswordLabel;
    CString m_strLocation;
    const char* m_pszAuthMethod = nullptr;
    const char* m_pszAuthSrc = nullptr;
    const char* m_pszCertAuth = nullptr;
    const char* m_pszCertStore = nullptr;
    CString m_strLastError;
    KovCopiedSecretText m_strToken;  // the CAS sign-in's token
    int32_t m_nKovosMajor = 0;
    int32_t m_nKovosMinor = 0;
    uint8_t m_bKovos101OrLater = 0;
    CString m_strConnectedGwIp;
    // What the gateway's configuration answer says of it (the tunnel
    // configuration writes them).
    CString m_strKovOSVersion;          // "kovos-version"
    CString m_strClientIp;              // the tunnel's IPv4 address
    CString m_strClientIpv6;
    CString m_strInTunnelGwCertChksum;  // "in-tunnel-gw-cert-chksum"

    // What the service's private-header check also reports.
    bool m_bInvalidLicense = false;
    bool m_bClientCertValid = true;
    // The gateway was tried in the last selection (attempted-gateways report).
    bool m_bAttempted = false;

    bool operator==(const KovGatewayState&) const = default;

protected:
    std::string m_encProxy;      // the proxy text, enciphered
    std::string m_strPinnedMd5;  // transformed MD5 (hex) of the accepted certificate
};
