#pragma once
// Who and what the service speaks for: the client's version and product, the
// device (host id, OS, computer name, physical address) and the signed-in
// user as the agent and the logins name them. The service derives from
// KovServiceIdentity, so the members keep their names there.
#include <cstddef>

#include "COsInfo.h"
#include "CString.h"

// Sizes of the fixed text members.
inline constexpr size_t KOV_CLIENT_VERSION_SIZE = 256;
inline constexpr size_t KOV_COMPUTER_NAME_SIZE = 256;
inline constexpr size_t KOV_COMPUTER_NAME_ENCODED_SIZE = 768;
inline constexpr size_t KOV_USER_NAME_ENCODED_SIZE = 3840;
inline constexpr size_t KOV_USER_NAME_RAW_SIZE = 1280;
inline constexpr size_t KOV_DOMAIN_SIZE = 768;
inline constexpr size_t KOV_PRE_USER_NAME_SIZE = 768;
inline constexpr size_t KOV_RESPONSE_MSG_SIZE = 3072;

struct KovServiceIdentity {
    // ---- identity ----
    CString m_strHostId{"invalid-host-id"};
    char m_clientVersion[KOV_CLIENT_VERSION_SIZE] = {};
    CString m_strProductVersion;
    CString m_strProductCode;
    CString m_strVersion{"0.0.0-0"};
    COsInfo m_osInfo;
    char m_computerName[KOV_COMPUTER_NAME_SIZE] = {};
    char m_computerNameEncoded[KOV_COMPUTER_NAME_ENCODED_SIZE] = {};
    CString m_strUserAgent;
    CString m_strMac;
    unsigned char m_mac[6] = {};

    // ---- user ----
    char m_userName[KOV_USER_NAME_ENCODED_SIZE] = {};
    char m_userNameRaw[KOV_USER_NAME_RAW_SIZE] = {};
    char m_domainName[KOV_DOMAIN_SIZE] = {};
    char m_domainNameRaw[KOV_DOMAIN_SIZE] = {};
    char m_preUsername[KOV_PRE_USER_NAME_SIZE] = {};
    char m_preUsernameRaw[KOV_USER_NAME_RAW_SIZE] = {};
    char m_responseMsg[KOV_RESPONSE_MSG_SIZE] = {};
    char m_gatewayUser[KOV_USER_NAME_RAW_SIZE] = {};
    int m_nGatewayUserType = 0;

    const char* GetUserName() const { return m_userName; }
    const char* GetUserNameRaw() const { return m_userNameRaw; }
    const char* GetDomainName() const { return m_domainName; }
    const char* GetDomainNameRaw() const { return m_domainNameRaw; }
    const char* GetComputerName() const { return m_computerNameEncoded; }
    const char* GetComputerNameEscaped() const { return m_computerName; }
    const char* GetPreUsername() const { return m_preUsername; }
    const char* GetOsVersion() const { return m_osInfo.m_strOsText.c_str(); }
    int GetOsVersionLength() const { return m_osInfo.m_strOsText.GetLength(); }
    CString GetProductVersion() const { return m_strProductVersion; }
    const char* GetClientVersion() const { return m_clientVersion; }
    CString GetHostId() const { return m_strHostId; }
    CString GetUserAgent() const { return m_strUserAgent; }
    CString GetMacText() const { return m_strMac; }
    const unsigned char* GetMacBytes() const { return m_mac; }
};
