// The gateway's answers to the pre-login and the login: what a successful
// pre-login says of the login, and the login's JNLP document whose numbered
// arguments carry the authentication cookie and the session parameters.
#include "gateway/CKovGateway.h"

#include <cstring>

#include "gateway/CKovGatewayPreloginAnswer.h"
#include "gateway/kov_gateway_record_host.h"
#include "CObjDB.h"
#include "kov_certificate_state.h"
#include "kov_log.h"
#include "kov_parse_statistics.h"
#include "kov_secret_mask.h"
#include "kov_util.h"
#include "kovplatform/printable_text.h"
#include "gateway/kov_gateway_login_support.h"

namespace {

// The JNLP argument positions the client reads.
enum JnlpArgument : int {
    // Positions count from 0 and include empty arguments. The numbers without a name here, such as
    // 0 or 4 to 6, reach the default case and are passed over.
    kArgAuthCookie = 1,
    kArgSecond = 2,
    kArgPortal = 3,
    kArgDomain = 7,
    kArgTunnel = 12,
    kArgThirteen = 13,
    kArgPreferredIp = 15,
    kArgPortalUserAuthCookie = 16,
    kArgPortalPrelogonAuthCookie = 17,
    kArgPreferredIpv6 = 18,
    kArgManaged = 20,
    kArgLocation = 21,
};

}  // namespace

// Up to the reset of m_bLoggedIn the method only validates, so each false return leaves the
// session fields as they were. After that it returns true even when no cookie was kept, so a
// caller has to read m_bLoggedIn to learn whether the login holds. A field whose argument is empty
// or absent keeps its former value.
bool CKovGateway::ParseJnlpCfgIntoGatewayItem(const char* answer) {
    if (!answer) {
        KOV_ERROR("Invalid parameter to check IsCompatibleXml\n");
        return false;
    }
    // An HTML page sent in place of the document is refused before the parser gets it.
    if (std::strstr(answer, "</html>")) {
        KOV_DEBUG("Found </html> tag.\n");
        KOV_ERROR("Not compatible xml. Do not SetDoc. buf is \n%s\n", for_log(answer).c_str());
        return false;
    }
    CObjDB doc(kov_parse_statistics());
    if (!doc.SetDoc(answer)) {
        KOV_ERROR("objdb.SetDoc() failed\n");
        return false;
    }
    kov_obj* root = doc.GetRootNode();
    if (!root) {
        KOV_ERROR("Error get root element in ParseJnlp.");
        return false;
    }
    kov_obj* appDesc = kov_obj_get_value(root, "application-desc");
    if (!appDesc) {
        KOV_ERROR("kov_obj_get_value() failed, %s \n", "application-desc");
        return false;
    }
    // An application-desc without entries counts as a failed parse and, like the checks above,
    // ends before the login flag is touched.
    CObjIter iter;
    if (!iter.Init(appDesc)) {
        KOV_DEBUG("iterAppDescEntries is empty");
        return false;
    }

    // This answer decides the session: without a cookie in it the gateway
    // is not logged in, whatever an earlier login left.
    m_bLoggedIn = 0;
    // The name under which the portal user cookie is stored further down: the cc-username when
    // that one is in use, else the plain user name.
    const char* cookieUser = bUseCCUser ? m_szCCUserName : m_userName;
    kov_obj* child = nullptr;
    int position = 0;
    // The position advances in the loop header, so the continue for an empty argument still counts
    // it. With argument 2 empty, the portal is still read at 3.
    for (; iter.NextNamed("argument", &child) == 0; ++position) {
        const char* text = child ? child->text : nullptr;
        if (!text || !text[0]) {
            KOV_ERROR("the #%d argument is NULL.\n", position);
            continue;
        }
        switch (position) {
        case kArgAuthCookie:
            // A cookie that cannot be kept leaves m_bLoggedIn at the 0 set above, though the
            // remaining arguments are still read.
            if (SetAuthCookie(text) == 1)
                m_bLoggedIn = 1;
            else
                KOV_ERROR("Cannot keep the authentication cookie of gateway %s\n", GetHost());
            break;
        case kArgSecond:
            // The former text goes first, so a failed duplication leaves the field null and not
            // pointing at freed memory.
            delete[] m_pszJnlpArg2;
            m_pszJnlpArg2 = kov_strdup(text);
            if (!m_pszJnlpArg2)
                KOV_ERROR("kov_strdup('%s') failed\n", for_log(text, 256).c_str());
            break;
        case kArgPortal:
            delete[] m_pszPortal;
            m_pszPortal = kov_strdup(text);
            if (!m_pszPortal)
                KOV_ERROR("kov_strdup('%s') failed\n", for_log(text, 256).c_str());
            break;
        case kArgDomain:
            UpdateDomainName(text, text);
            break;
        case kArgTunnel:
            // Only the exact lower-case word asks for a tunnel; another text sets the flag to 0.
            m_bTunnelNeeded = std::strcmp(text, "tunnel") == 0 ? 1 : 0;
            break;
        case kArgThirteen:
            kov_strlcpy(m_szJnlpArg13, text, sizeof m_szJnlpArg13);
            break;
        case kArgPreferredIp:
            m_strPreferredIP = text;
            break;
        case kArgPortalUserAuthCookie:
            if (m_host)
                m_host->StorePortalUserAuthCookie(cookieUser, text);
            break;
        case kArgPortalPrelogonAuthCookie:
            if (m_host)
                m_host->SavePortalPrelogonAuthCookie(text);
            break;
        case kArgPreferredIpv6:
            m_strPreferredIPv6 = text;
            break;
        case kArgManaged:
            // The host's numbers are 1 for yes, 2 for no and 0 for unknown. Another text is logged
            // and leaves the host's status alone.
            if (m_host) {
                if (std::strcmp(text, "yes") == 0)
                    m_host->SetDeviceManagedStatus(1);
                else if (std::strcmp(text, "no") == 0)
                    m_host->SetDeviceManagedStatus(2);
                else if (std::strcmp(text, "unknown") == 0)
                    m_host->SetDeviceManagedStatus(0);
                else
                    KOV_ERROR("Unknonwn managed status %s\n", for_log(text, 64).c_str());
            }
            KOV_DEBUG("Managed is %s\n", for_log(text, 64).c_str());
            break;
        case kArgLocation:
            m_strLocation = text;
            KOV_DEBUG("Gateway %s's location is %s \n", GetHost(), for_log(text, 256).c_str());
            break;
        default:
            break;
        }
    }
    // After the loop, position is the number of arguments seen. With 12 of them the last index is
    // 11, so the tunnel argument at 12 never came and the answer is marked as cut short; 13
    // arguments are enough.
    m_bJnlpEndsEarly = position <= kArgTunnel;
    if (m_bJnlpEndsEarly)
        KOV_ERROR("The login answer of gateway %s ends after %d arguments.\n", GetHost(), position);
    return true;
}

// The message is replaced before the user name is checked and the version after it, so a false
// return leaves the new message beside the former version.
bool CKovGateway::ProcessResp(const CKovGatewayPreloginAnswer& answer) {
    const char* message = answer.GetAuthenticationMessage();
    m_strAuthMessage = message ? message : "";
    KOV_DEBUG("Auth message is %s for gateway %s\n", for_log(m_strAuthMessage.c_str(), 1024).c_str(), GetHost());

    // The cc-username counts only outside pre-logon; a gateway without a host is treated as being
    // outside it. Once the element is present, an unreadable name fails the whole answer.
    if (answer.HasCCUserNameElement() && !(m_host && m_host->Mode().InPrelogon())) {
        const char* ccUser = answer.GetCCUserName();
        if (!ccUser) {
            KOV_ERROR("cannot parse %s from pre-login response.\n", "ccusername");
            return false;
        }
        // An overridden user name in the certificate state wins over the one in the answer.
        // Without a host there is nothing to override it, so the answer's name is taken.
        if (!(m_host && m_host->Certificates().UserNameOverridden()))
            SetCCUsername(ccUser);
        else
            KOV_DEBUG("Don't use cc-username\n");
    }
    const char* version = answer.GetKovosVersion();
    m_strKovosVersion = version ? version : "";
    if (!m_strKovosVersion.IsEmpty())
        KOV_DUMP("Gateway %s version is %s\n", GetHost(), for_log(version, 64).c_str());
    return true;
}
