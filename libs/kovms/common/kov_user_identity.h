#pragma once
// The user the client speaks for, as the agent and the logins name them:
// the user's and the domain's names as given (raw) and URL-encoded, the
// user of the previous session (the pre-username, which the pre-logon
// rename compares with the new one), the user and domain the gateway last
// created a tunnel with, and the user a gateway prompt is for. The service
// and the logins set it; the parts read it.
#include <cstddef>

#include "CString.h"

// Sizes of the fixed text members.
inline constexpr size_t KOV_USER_NAME_ENCODED_SIZE = 3840;
inline constexpr size_t KOV_USER_NAME_RAW_SIZE = 1280;
inline constexpr size_t KOV_DOMAIN_SIZE = 768;
inline constexpr size_t KOV_PRE_USER_NAME_SIZE = 768;

class KovUserIdentity {
public:
    char m_userName[KOV_USER_NAME_ENCODED_SIZE] = {};
    char m_userNameRaw[KOV_USER_NAME_RAW_SIZE] = {};
    char m_domainName[KOV_DOMAIN_SIZE] = {};
    char m_domainNameRaw[KOV_DOMAIN_SIZE] = {};
    char m_preUsername[KOV_PRE_USER_NAME_SIZE] = {};
    char m_preUsernameRaw[KOV_USER_NAME_RAW_SIZE] = {};
    char m_szPreGatewayUserName[KOV_USER_NAME_ENCODED_SIZE] = {};
    char m_szPreGatewayDomain[KOV_DOMAIN_SIZE] = {};
    char m_gatewayUser[KOV_USER_NAME_RAW_SIZE] = {};
    int m_nGatewayUserType = 0;
    // The user's profile as the portal names it: 2 roaming (also when the
    // portal says nothing), else not roaming.
    int m_nUserProfileType = 2;

    const char* GetUserName() const { return m_userName; }
    const char* GetUserNameRaw() const { return m_userNameRaw; }
    const char* GetDomainName() const { return m_domainName; }
    const char* GetDomainNameRaw() const { return m_domainNameRaw; }
    const char* GetPreUsername() const { return m_preUsername; }
    const char* GetPreUsernameRaw() const { return m_preUsernameRaw; }
    const char* GetPreGatewayUserName() const { return m_szPreGatewayUserName; }
    const char* GetPreGatewayDomain() const { return m_szPreGatewayDomain; }

    // Each copies at most what fits; null empties the text.
    void SetUserName(const char* userName);
    void SetPreUsername(const char* name);
    void SetPreUsernameRaw(const char* name);
    void SetPreGatewayUser(const char* user, const char* domain);
    void SetGatewayUser(const char* user, int userType);
};
