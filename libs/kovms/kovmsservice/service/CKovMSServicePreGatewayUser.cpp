// The user and domain the gateway last logged in with, which the pre-logon
// rename compares with the user of the new session.
#include "service/CKovMSService.h"

#include "kov_util.h"

void CKovMSService::SetPreGatewayUser(const char* user, const char* domain) {
    kov_strlcpy(m_szPreGatewayUserName, user ? user : "", sizeof m_szPreGatewayUserName);
    kov_strlcpy(m_szPreGatewayDomain, domain ? domain : "", sizeof m_szPreGatewayDomain);
}
