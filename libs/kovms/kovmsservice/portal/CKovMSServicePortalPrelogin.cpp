// The portal pre-login: who the client is, how the portal wants the user to
// authenticate, and the check of the portal's certificate before any
// credential goes out.
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <strings.h>

#include "CKovMSService.h"
#include "CKovRegKey.h"
#include "CObjDB.h"
#include "kov_cred_text.h"
#include "kov_host_text.h"
#include "kov_log.h"
#include "kov_name_utils.h"
#include "kov_portal_forms.h"
#include "kov_secret_mask.h"
#include "kov_server_msg.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"

namespace {

// Asks the portal how the user is to authenticate and prepares the login from the answer.
// PreloginPortal checks the certificate first, then posts the client's description, with one
// possible retry over the other address family, and reads the XML answer into m_portalAuth, m_saml
// and m_portalStage. Host and addresses must already be filled in by SetPortalAddress and
// ResolvePortal. A false return leaves its traces in m_portalStage, and PortalFailureCause builds
// its report partly from them.
constexpr uint32_t kChainTrusted = 0x1;
constexpr uint32_t kNameMatches = 0x2;
constexpr uint32_t kFipsChain = 0x4;
// The two FIPS codes share their upper bits, so they are tested with (result & code) == code.
// 0xEFEF0200 masked with 0xEFEF0100 gives 0xEFEF0000, which is not zero but not equal either, so
// the two stay apart.
constexpr uint32_t kFipsNoCert = 0xEFEF0100u;
constexpr uint32_t kFipsNotCompliant = 0xEFEF0200u;
constexpr char kNotFoundPage[] = "<HTML><HEAD><TITLE>Document Error: Not Found</TITLE></HEAD>";
constexpr char kClientCertRequired[] = "Valid client certificate is required";
constexpr char kClientCertRequiredLong[] =
    "A valid client certificate is required for authentication. If the issue persists, contact your administrator.";

// A text of the answer's root element, or null.
const char* answer_text(CObjDB& document, const char* name) {
    return document.GetString(name);
}

CString text_or_empty(const char* text) {
    return CString(text ? text : "");
}

// A missing field counts as no. Letter case does not matter here, unlike in the exact comparisons
// used for autosubmit and cas-auth.
bool yes_or_true(const char* text) {
    return text && (strcasecmp(text, "yes") == 0 || strcasecmp(text, "true") == 0);
}

}  // namespace

// Returns true when the login may go on, including when there was nothing to ask. addressChanged
// may be null. It is only ever set to 1 here, so the caller must clear it first, or an old 1 ends
// the call with false unless Kerberos succeeded.
bool CKovMSService::PreloginPortal(void* session, const char* portal, unsigned char* addressChanged) {
    KovPortalStage& stage = m_portalStage;
    KOV_DEBUG("----Portal Pre-login starts----\n");
    {
        std::lock_guard lock(m_csDiscoveryTexts);
        // During a SAML or CAS login the address the portal saw earlier is kept, because the login
        // is already under way.
        if (IsPortalSamlAuth() || IsPortalCasAuth()) {
            if (!stage.connectedIp.IsEmpty())
                KOV_DEBUG("Do not reset connected IP for portal saml auth\n");
        } else {
            stage.connectedIp.Empty();
        }
    }
    TriggerCaptivePortalDetection();
    // A cookie from an earlier answer means that the portal has already been asked. The connect
    // address is still chosen here, since this path never reaches the send loop that otherwise
    // does it.
    if (!m_saml.preloginCookie.IsEmpty()) {
        DeterminePortalIP();
        KOV_DEBUG("Skip portal prelgoin for saml\n");
        return true;
    }
    if (!stage.casToken.IsEmpty()) {
        DeterminePortalIP();
        KOV_DEBUG("Skip portal prelgoin for cas\n");
        return true;
    }

    CString host;
    CString ipv4;
    CString ipv6;
    uint16_t port = 443;
    {
        // Copies are taken so that the network calls below run without the lock.
        std::lock_guard lock(m_csDiscoveryTexts);
        host = m_strPortalHost;
        ipv4 = m_strPortalIpv4;
        ipv6 = m_strPortalIpv6;
        // A port of 0, from a text that is no number, or one of 70000 becomes 443.
        port = m_nPortalPort > 0 && m_nPortalPort <= 65535 ? static_cast<uint16_t>(m_nPortalPort) : 443;
    }
    KOV_DEBUG("Pre-login...,verifyportalcert=%s\n", m_bVerifyPortalCertificate ? "yes" : "no");
    if (kov_is_ipv6_address(portal)) {
        std::unique_ptr<char[]> stripped(kov_strip_ipv6_brackets(portal));
        KOV_DEBUG("host ip without brackets=%s\n", stripped ? stripped.get() : portal);
    }

    // The certificate check, before anything is sent. The name is always
    // checked against the portal's host name, whatever address is used.
    if (m_bVerifyPortalCertificate) {
        stage.certVerified = false;
        const bool preferIpv6 = m_bPortalPreferIpv6;
        // Starts with the preferred family if it has an address. With IPv4 preferred and only
        // 2001:db8::1 known, IPv6 is used at once.
        bool useIpv6 = preferIpv6 ? !ipv6.IsEmpty() : ipv4.IsEmpty() && !ipv6.IsEmpty();
        for (int attempt = 0; attempt < 2; ++attempt) {
            CString address = useIpv6 ? ipv6 : (ipv4.IsEmpty() ? host : ipv4);
            uint32_t result = CheckServerCert(address.c_str(), host.c_str(), port, 1, nullptr, &stage.tcpConnectMs,
                                              nullptr);
            KOV_DEBUG("CKovMSService::PreloginPortal CheckServerCert return 0x%x \n", result);
            // These results allow a try over the other family, but only if this attempt used the
            // preferred one. With IPv6 preferred and both known, attempt 0 uses IPv6 and attempt 1
            // IPv4; there useIpv6 no longer equals the preference and the loop ends.
            if (result == 0 || (result & kFipsNoCert) == kFipsNoCert) {
                if (useIpv6 == preferIpv6) {
                    useIpv6 = !useIpv6;
                    if (!(useIpv6 ? ipv6 : ipv4).IsEmpty()) {
                        KOV_DEBUG("Try other ip family %s for portal.\n", useIpv6 ? "ipv6" : "ipv4");
                        continue;
                    }
                } else {
                    KOV_DEBUG("Do not try other ip family %s for portal.\n", useIpv6 ? "ipv6" : "ipv4");
                }
                break;
            }
            // These two results are compared whole, not as bits, and leave the certificate flags
            // as they are.
            if (result == 0x2000 || result == 0x4000) {
                KOV_DEBUG("Skip CheckServerCert result\n");
                break;
            }
            // The error flag set here also makes the send loop return false, even if an answer
            // arrives.
            if (!(result & kNameMatches)) {
                stage.certErrorBits = 0x10;
                stage.certErrorFlag = 1;
            }
            if (IsFipsCcActive()) {
                // Both the name bit and the FIPS chain bit are needed. A result of 0xEFEF0200 has
                // neither: the 0x10 from above is replaced by 0x800, and the next test adds
                // 0x2000, giving 0x2800.
                if ((result & (kNameMatches | kFipsChain)) != (kNameMatches | kFipsChain)) {
                    stage.certErrorBits = 0x800;
                    stage.certErrorFlag = 1;
                }
                if ((result & kFipsNotCompliant) == kFipsNotCompliant) {
                    stage.certErrorBits |= 0x2000;
                    stage.certErrorFlag = 1;
                }
            }
            // A chain trusted by the portal's own CAs needs no prompt; the
            // transport still verifies it (or takes only the pinned one).
            if (result & kChainTrusted)
                m_bVerifyPortalCertificate = false;
            if (stage.certErrorFlag)
                stage.certVerified = false;
            if (!m_bVerifyPortalCertificate)
                stage.certVerified = true;
            break;
        }
        if (stage.tcpConnectMs)
            KOV_DEBUG("Portal tcp connection time is %d\n", static_cast<int>(stage.tcpConnectMs));
    }

    KovPreloginForm form;
    form.hostId = m_strHostId.c_str();
    form.clientOs = m_strPredefinedOsType.c_str();
    form.osVersion = GetOsVersion();
    form.defaultBrowser = stage.defaultBrowser.c_str();
    form.prelogon = IsInPrelogon();
    // Built once, as both send attempts post the same body.
    const std::string body = kov_form_join(kov_prelogin_fields(form));

    // Send, with one more try over the other family.
    m_bUseIpv6 = m_bPortalPreferIpv6 || m_bPortalMappedToIpv6;
    std::unique_ptr<char[]> answer;
    int status = 0;
    // At most two attempts. The second needs a known address in each family, and a certificate
    // error rules it out.
    for (int attempt = 0;; ++attempt) {
        // Runs in each attempt, because a flipped preference reaches the connect address only
        // through this call.
        DeterminePortalIP();
        CString target;
        {
            std::lock_guard lock(m_csDiscoveryTexts);
            target = m_strPortalConnectAddress;
        }
        stage.clientCertRequired = 0;
        answer.reset(GetHttpResponse(session, host.c_str(), target.c_str(), port, "/tavro/prelogin.esp",
                                     body.c_str(), static_cast<int>(body.size()), m_nPortalTimeout, &status,
                                     m_bVerifyPortalCertificate ? 1 : 0, &stage.proxyAuthOk, nullptr, nullptr, 0));
        KOV_DEBUG("prelogin to portal result is \n%s\n",
                  answer ? kov_mask_secrets_for_log(answer.get()).c_str() : "(null)");
        if (PortalCertificateRefused()) {
            stage.certErrorFlag = 1;
            stage.certErrorBits |= 0x8;
        }
        if (m_bVerifyPortalCertificate)
            stage.certVerified = stage.certErrorFlag ? false : answer != nullptr;
        if (answer && !stage.certErrorFlag)
            break;
        KOV_DEBUG("Failed to pre-login to the portal %s with return value %d(%s).\n", portal, status,
                  status ? kov_get_error_text(status).c_str() : "0");
        if (attempt >= 1 || ipv4.IsEmpty() || ipv6.IsEmpty() || stage.certErrorFlag)
            return false;
        // The flip outlives the loop, so later calls of DeterminePortalIP start from the family
        // tried last.
        m_bPortalPreferIpv6 = !m_bPortalPreferIpv6;
        KOV_DEBUG("Portal prefer ipv6 is flipped to %d\n", m_bPortalPreferIpv6 ? 1 : 0);
    }

    const std::string raw = answer.get();
    CheckPreLoginResponse(raw.c_str());
    // Taken from the raw text before it is known to be XML; the name is used only further down,
    // once the answer has been accepted.
    std::string krbName = kov_krb_norm_username(raw);
    if (!krbName.empty())
        KOV_DEBUG("krb-norm-username=%s\n", krbName.c_str());
    // The missing page is not an error: the login goes on, and the labels and flags stay as they
    // were.
    if (raw.find(kNotFoundPage) != std::string::npos) {
        KOV_DEBUG("Portal %s is 4.0, does not support pre-login.\n", portal);
        return true;
    }
    if (!kov_starts_as_xml_document(raw)) {
        KOV_ERROR("Pre-login response is not XML. Message: %s\n", kov_mask_secrets_for_log(raw.substr(0, 256)).c_str());
        // Lets PortalFailureCause report a malformed answer, unless a configuration or transport
        // failure comes before it.
        stage.answerMalformed = true;
        return false;
    }
    CObjDB document(m_memStats);
    // The test for </html> is needed because a well-formed web page, such as a sign-in page of the
    // local network, could be accepted as XML.
    if (raw.find("</html>") != std::string::npos || !document.SetDoc(raw.c_str())) {
        KOV_ERROR("failed to SetDoc for pre-login. Message: %s\n", kov_mask_secrets_for_log(raw.substr(0, 256)).c_str());
        stage.answerMalformed = true;
        return false;
    }
    const char* statusText = answer_text(document, "status");
    if (!statusText) {
        KOV_ERROR("cannot parse %s from pre-login response.\n", "status");
        stage.answerMalformed = true;
        return false;
    }
    const char* region = answer_text(document, "region");
    KOV_DEBUG("REGION-PRIO, region code is %s\n", region ? region : "");
    // An answer without a region clears the saved code. SetRegionCode ignores the call while the
    // tunnel is up.
    SetRegionCode(region ? region : "");
    if (m_nPortalStatus.load() != 2)
        stage.lastPreloginTime = static_cast<int64_t>(time(nullptr));

    // The comparison is exact and case-sensitive; any other status is handled as a refusal.
    if (std::strcmp(statusText, "Success") != 0) {
        KOV_DEBUG("prelogin status is %s\n", statusText);
        const char* message = answer_text(document, "msg");
        if (!message)
            KOV_ERROR("cannot parse %s from pre-login response.\n", "msg");
        KOV_ERROR("pre-login error message: %s\n", message ? message : "");
        if (message && std::strcmp(message, kClientCertRequired) == 0) {
            if (IsScepCertUsed()) {
                KOV_DEBUG("A SCEP certificate is in use; the portal refused it\n");
            } else {
                stage.clientCertRequired = 1;
                m_bClientCertRequired = true;
                const char* longMessage = answer_text(document, "newmsg");
                if (longMessage && std::strcmp(longMessage, kClientCertRequiredLong) == 0)
                    stage.clientCertRequiredMessage = true;
                // The certificate the transport chose did not do: the next
                // attempt chooses again.
                ForgetClientCertificate();
            }
        } else if (IsHeadlessMode()) {
            KOV_DEBUG("HeadlessMode: portal pre-login failed.\n");
        } else {
            // Other refusals go to the client, with an empty text if the portal gave no message.
            m_strPendingPortalError = message ? message : "";
            SendResponseToClient(0, KOV_SERVER_PORTAL);
        }
        return false;
    }

    // Fields read through text_or_empty are cleared when absent, while those read under an if keep
    // the value of an earlier answer. An absent saml-auth-method therefore makes IsPortalSamlAuth
    // false unless a SAML login is running.
    m_portalAuth.usernameLabel = text_or_empty(answer_text(document, "username-label"));
    m_portalAuth.passwordLabel = text_or_empty(answer_text(document, "password-label"));
    if (const char* value = answer_text(document, "saml-auth-status"))
        m_saml.authStatus = atoi(value);
    m_saml.authMethod = text_or_empty(answer_text(document, "saml-auth-method"));
    if (const char* value = answer_text(document, "saml-request"))
        m_saml.request = value;
    // Once stored, this cookie makes the next PreloginPortal call return early.
    if (const char* value = answer_text(document, "prelogin-cookie"))
        m_saml.preloginCookie = value;
    if (const char* value = answer_text(document, "saml-chrome-sso-support"))
        m_saml.chromeSsoSupport = value;
    m_saml.defaultBrowser = text_or_empty(answer_text(document, "saml-default-browser"));
    if (const char* value = answer_text(document, "saml-request-id"))
        m_saml.requestId = value;
    m_portalAuth.authMessage = text_or_empty(answer_text(document, "authentication-message"));

    const char* autosubmitText = answer_text(document, "autosubmit");
    // Without this field the pre-login ends here with success. The CAS, Kerberos and connected-ip
    // fields are then not read, and their flags keep their earlier values.
    if (!autosubmitText) {
        KOV_DEBUG("cannot parse %s from pre-login response.\n", "autosubmit");
        return true;
    }
    // Both flags go up again only at the very end, once a user name has been found.
    stage.autosubmit = false;
    m_bPortalClientCert = false;
    std::string autosubmit = autosubmitText;
    // Setting the certificate's user name aside is not final: a Kerberos name below turns
    // autosubmit back to "true".
    if (m_bOverrideCcUserName && autosubmit == "true") {
        KOV_DEBUG("Don't use cc-username\n");
        autosubmit = "false";
    }
    // The setting is the default; an auth-api field in the answer overrides it in either
    // direction.
    m_portalAuth.authApi = m_settings.rsaAuthApi;
    if (const char* value = answer_text(document, "auth-api"))
        m_portalAuth.authApi = yes_or_true(value);
    KOV_DEBUG("m_bAuthApi is %s\n", m_portalAuth.authApi ? "true" : "false");
    // Absent means "no". The value is kept in three places, and only the exact text "yes" sets
    // m_bPortalCasAuth.
    stage.casAuth = answer_text(document, "cas-auth") ? answer_text(document, "cas-auth") : "no";
    m_saml.casAuth = stage.casAuth;
    m_bPortalCasAuth = stage.casAuth == "yes";
    KOV_DEBUG("cas-auth is %s\n", stage.casAuth.c_str());

    std::string ccUser;
    if (!krbName.empty()) {
        KOV_DEBUG("kerberos, tag %s do exist, force autoSubmit to true\n", "krb-norm-username");
        // The Kerberos name wins over ccusername, which is then not read at all.
        ccUser = krbName;
        autosubmit = "true";
    } else if (const char* value = answer_text(document, "ccusername")) {
        ccUser = value;
    }

    const char* krb = answer_text(document, "krb-auth-status");
    // Only the first character counts. An absent field is neither success nor failure: the refusal
    // below needs an actual '0'.
    stage.kerberosSuccess = krb && krb[0] == '1';
    m_bPortalKerberos = stage.kerberosSuccess;
    if (krb && krb[0] == '0') {
        if (m_stopOnKerberosFail) {
            KOV_DEBUG("kerberos, auth failed, and the previous flag is 1, which means to stop it, so do it now\n");
            // A refresh in progress leaves the portal status alone.
            if (!m_bRefreshInProgress.load())
                m_nPortalStatus = 9;
            SetLastError("Could not authenticate. If the issue persists, contact your administrator.", 1, nullptr,
                         nullptr);
            SendResponseToClient(0, KOV_SERVER_STATUS);
            return false;
        }
        KOV_DEBUG("kerberos, auth failed, but previous flag is 1, which means to continue to fall back.\n");
    } else if (krb) {
        KOV_DEBUG("kerberos, auth success\n");
    }

    // The address under which the portal sees this connection.
    char skip[256] = {};
    try {
        if (CKovRegKey("KovQvS", 1).GetRegValue("DisablePortalIpValidation", skip, sizeof skip) != 0)
            skip[0] = '\0';
    } catch (const kovplatform::PlatformError&) {
        skip[0] = '\0';
    }
    if (yes_or_true(skip)) {
        KOV_DEBUG("Skip validating connected-ip for portal\n");
    } else if (const char* connected = answer_text(document, "connected-ip"); connected && connected[0] &&
                                                                              connected[0] != '0') {
        KOV_DEBUG("Connected ip for portal %s\n", connected);
        {
            std::lock_guard lock(m_csDiscoveryTexts);
            stage.connectedIp = connected;
        }
        if (kov_is_ipv4(connected)) {
            if (!ipv4.IsEmpty() && ipv4 != connected) {
                KOV_DEBUG("Portal IP is changed from %s to %s\n", ipv4.c_str(), connected);
                if (addressChanged)
                    *addressChanged = 1;
            }
        } else if (!ipv6.IsEmpty() && ipv6 != connected) {
            KOV_DEBUG("Portal is changed from %s to %s\n", ipv6.c_str(), connected);
            if (addressChanged)
                *addressChanged = 1;
        }
    }
    UpdateDemFromPortalPrelogin(&document);
    // Successful Kerberos tolerates a changed address, though the caller still sees the flag.
    if (!stage.kerberosSuccess && addressChanged && *addressChanged) {
        KOV_DEBUG("Portal IP changed.\n");
        return false;
    }
    // During pre-logon the names below stay untouched, so CheckPrivateHeader can still find
    // "pre-logon" in m_userNameRaw.
    if (autosubmit != "true" || IsInPrelogon())
        return true;
    if (ccUser.empty()) {
        KOV_DEBUG("no ccusername in pre-login response.\n");
        return true;
    }
    KOV_DEBUG("ccusername is %s, autosubmit is %s\n", ccUser.c_str(), autosubmit.c_str());
    char domain[256] = {};
    char user[256] = {};
    kov_split_domain_user(ccUser.c_str(), domain, user);
    stage.ccUserName = user;
    char encoded[KOV_USER_NAME_ENCODED_SIZE] = {};
    // If the encoding fails, the encoded name is empty rather than partly written.
    stage.ccUserNameEncoded = UrlEncode(user, encoded, sizeof encoded) ? encoded : "";
    // The raw and encoded names of the service are replaced together so that they describe the
    // same user; SaveLastPortalCredential later copies the encoded one.
    kov_strlcpy(m_domainNameRaw, domain, sizeof m_domainNameRaw);
    if (!UrlEncode(domain, m_domainName, sizeof m_domainName))
        m_domainName[0] = '\0';
    kov_strlcpy(m_userNameRaw, user, sizeof m_userNameRaw);
    if (!UrlEncode(user, m_userName, sizeof m_userName))
        m_userName[0] = '\0';
    // Set last, after the names it stands for. GetPortalUserType then gives 2 unless Kerberos was
    // used.
    stage.autosubmit = true;
    m_bPortalClientCert = true;
    m_strPortalCcUserName = user;
    KOV_DEBUG("auto submit is true\n");
    return true;
}
