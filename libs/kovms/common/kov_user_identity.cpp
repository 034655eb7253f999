/*
 * Copies user, domain and gateway names into the object's fixed arrays, cutting what does not fit;
 * no setter takes a lock.
 */
#include "kov_user_identity.h"

#include "kov_log.h"
#include "kov_util.h"

void KovUserIdentity::SetUserName(const char* userName) {
    // sizeof gives the buffer's size only while the member is an array; for a pointer it would
    // give the pointer's size.
    kov_strlcpy(m_userName, userName ? userName : "", sizeof m_userName);
}

void KovUserIdentity::SetPreUsername(const char* name) {
    kov_strlcpy(m_preUsername, name ? name : "", sizeof m_preUsername);
    KOV_DEBUG("m_preUsername %s\n", m_preUsername);
}

void KovUserIdentity::SetPreUsernameRaw(const char* name) {
    kov_strlcpy(m_preUsernameRaw, name ? name : "", sizeof m_preUsernameRaw);
}

void KovUserIdentity::SetPreGatewayUser(const char* user, const char* domain) {
    kov_strlcpy(m_szPreGatewayUserName, user ? user : "", sizeof m_szPreGatewayUserName);
    // A null domain clears the one stored earlier, so the new user is never paired with it.
    kov_strlcpy(m_szPreGatewayDomain, domain ? domain : "", sizeof m_szPreGatewayDomain);
}

void KovUserIdentity::SetGatewayUser(const char* user, int userType) {
    kov_strlcpy(m_gatewayUser, user ? user : "", sizeof m_gatewayUser);
    m_nGatewayUserType = userType;
}
