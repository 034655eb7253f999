// The run's portal pre-login: who the client is, how the portal wants the
// user to authenticate, and the check of the portal's certificate before any
// credential goes out.
#include "portal/kov_portal_run.h"
#include "kov_captive_portal_check.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <strings.h>

#include "kov_text.h"
#include "CKovRegKey.h"
#include "CObjDB.h"
#include "kov_cred_text.h"
#include "kov_host_text.h"
#include "kov_init_settings.h"
#include "kov_service_mode.h"
#include "kov_log.h"
#include "kov_log_text.h"
#include "kov_portal_notices.h"
#include "kov_sign_in_prompts.h"
#include "kov_parse_statistics.h"
#include "kov_name_utils.h"
#include "portal/kov_portal_forms.h"
#include "portal/kov_portal_stage.h"
#include "portal/kov_portal_config_values.h"
#include "portal/kov_portal_intake_settings.h"
#include "portal/kov_portal_stage.h"
#include "portal/kov_scep_enrolment.h"
#include "kov_server_msg.h"
#include "kov_device_identity.h"
#include "kov_user_identity.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"

namespace {

// CheckServerCert returns a bit mask. This flag and the next two are single bits that can be set
// together: a result of 0x3 means a trusted chain and a matching name, with the third bit missing.
constexpr uint32_t kChainTrusted = 0x1;
constexpr uint32_t kNameMatches = 0x2;
constexpr uint32_t kFipsChain = 0x4;
// This value and the next are patterns rather than single flags. They share the upper half 0xEFEF
// and differ in one bit of the lower half, so they must be tested as (result & pattern) ==
// pattern. A plain non-zero test would take one for the other.
constexpr uint32_t kFipsNoCert = 0xEFEF0100u;
constexpr uint32_t kFipsNotCompliant = 0xEFEF0200u;
constexpr char kNotFoundPage[] = "<HTML><HEAD><TITLE>Document Error: Not Found</TITLE></HEAD>";
// The portal's message is compared with this text as a whole and by case. Any other wording takes
// the general failure path in ReadPreloginFailure.
constexpr char kClientCertRequired[] = "Valid client certificate is required";
constexpr char kClientCertRequiredLong[] =
    "A valid client certificate is required for authentication. If the issue persists, contact your administrator.";

// A text of the answer's root element, or null.
const char* answer_text(CObjDB& document, const char* name) {
    return document.GetString(name);
}

// A missing tag counts as no. Case does not matter, so "Yes" and "TRUE" pass, but "1" does not.
bool yes_or_true(const char* text) {
    return text && (strcasecmp(text, "yes") == 0 || strcasecmp(text, "true") == 0);
}

}  // namespace

// True means that the login may go on, which covers a skipped pre-login as well as a usable
// answer. CheckPortalCertificate has to run before SendPrelogin, because it may turn the
// verification switch off and may flag certificate errors, and SendPrelogin acts on both.
bool KovPortalRun::Prelogin(void* session, const char* portal, unsigned char* addressChanged) {
    if (!PreloginNeeded())
        return true;
    // The certificate check, the sending and the connected-ip comparison all read these members
    // instead of asking address_ again, so they must be filled before the first of those steps.
    host_ = address_.Host();
    ipv4_ = address_.ResolvedIpv4();
    ipv6_ = address_.ResolvedIpv6();
    port_ = address_.RequestPort();
    KOV_DEBUG("Pre-login...,verifyportalcert=%s\n", portalValues_.m_bVerifyPortalCertificate ? "yes" : "no");
    if (kov_is_ipv6_address(portal)) {
        // The stripped copy serves the log line alone; the later steps get the portal text
        // unchanged.
        std::unique_ptr<char[]> stripped(kov_strip_ipv6_brackets(portal));
        KOV_DEBUG("host ip without brackets=%s\n", stripped ? stripped.get() : portal);
    }

    CheckPortalCertificate();
    std::unique_ptr<char[]> answer(SendPrelogin(session, portal));
    if (!answer)
        return false;
    const std::string raw = answer.get();
    return ReadPreloginAnswer(portal, raw, addressChanged);
}

// Besides answering the question, this resets the connected address and triggers the captive
// portal detection, so it has to run even when the answer turns out to be no. A SAML cookie or a
// CAS token already in hand means the user has signed in, and pre-login is skipped.
bool KovPortalRun::PreloginNeeded() {
    KOV_DEBUG("----Portal Pre-login starts----\n");
    {
        // connectedIp is shared under this lock; ReadConnectedIp takes the same lock to write it.
        // With SAML or CAS the address from the earlier pre-login is kept, since that sign-in
        // continues across more than one connect.
        std::lock_guard lock(signals_.AddressLock());
        if (signIn_.PortalSamlAuth() || signIn_.PortalCasAuth()) {
            if (!stage_.connectedIp.IsEmpty())
                KOV_DEBUG("Do not reset connected IP for portal saml auth\n");
        } else {
            stage_.connectedIp.Empty();
        }
    }
    captivePortalCheck_.TriggerCaptivePortalDetection();
    if (!signIn_.PortalSaml().preloginCookie.IsEmpty()) {
        // SendPrelogin normally determines the portal address. It does not run on the two skip
        // paths, so each of them does it here for the login that follows.
        DeterminePortalIP();
        KOV_DEBUG("Skip portal prelgoin for saml\n");
        return false;
    }
    if (!stage_.casToken.empty()) {
        DeterminePortalIP();
        KOV_DEBUG("Skip portal prelgoin for cas\n");
        return false;
    }
    return true;
}

// The result is left in state rather than returned: certVerified, certErrorBits and certErrorFlag
// in the stage, and the verification switch itself, which is turned off for a trusted chain. If no
// usable result comes back, verification stays on for SendPrelogin.
void KovPortalRun::CheckPortalCertificate() {
    // The certificate check, before anything is sent. The name is always
    // checked against the portal's host name, whatever address is used.
    if (!portalValues_.m_bVerifyPortalCertificate)
        return;
    stage_.certVerified = false;
    const bool preferIpv6 = mode_.PortalPrefersIpv6();
    // With IPv6 preferred, it is used if the portal has such an address. Otherwise IPv6 is taken
    // only when there is no IPv4 address but there is an IPv6 one.
    bool useIpv6 = preferIpv6 ? !ipv6_.IsEmpty() : ipv4_.IsEmpty() && !ipv6_.IsEmpty();
    for (int attempt = 0; attempt < 2; ++attempt) {
        // With useIpv6 off and no IPv4 address, the host name itself becomes the connect target,
        // so the check still has something to connect to when nothing was resolved.
        CString address = useIpv6 ? ipv6_ : (ipv4_.IsEmpty() ? host_ : ipv4_);
        uint32_t result = transport_.CheckServerCert(address.c_str(), host_.c_str(), port_, 1, nullptr,
                                                     &stage_.tcpConnectMs, nullptr);
        KOV_DEBUG("CKovMSService::PreloginPortal CheckServerCert return 0x%x \n", result);
        if (result == 0 || (result & kFipsNoCert) == kFipsNoCert) {
            // Equality means that the preferred family has just been tried, so the other one gets
            // its turn if it has an address. For example, with IPv6 preferred the first pass has
            // true == true and flips to IPv4; if that fails too, false == true ends the loop. A
            // first pass that already fell back to the other family gets no second one.
            if (useIpv6 == preferIpv6) {
                useIpv6 = !useIpv6;
                if (!(useIpv6 ? ipv6_ : ipv4_).IsEmpty()) {
                    KOV_DEBUG("Try other ip family %s for portal.\n", useIpv6 ? "ipv6" : "ipv4");
                    continue;
                }
            } else {
                KOV_DEBUG("Do not try other ip family %s for portal.\n", useIpv6 ? "ipv6" : "ipv4");
            }
            break;
        }
        // These are compared as whole values, not as bits. Such a result leaves the error fields
        // and the verification switch as they were, so the decision falls to the transport during
        // the request.
        if (result == 0x2000 || result == 0x4000) {
            KOV_DEBUG("Skip CheckServerCert result\n");
            break;
        }
        if (!(result & kNameMatches)) {
            stage_.certErrorBits = 0x10;
            stage_.certErrorFlag = 1;
        }
        if (mode_.FipsCcActive()) {
            // Both bits are needed, so the mask is 0x6. A result of 0x3 gives 0x3 & 0x6 = 0x2,
            // which is not 0x6, and 0x800 is set. This is an assignment, whereas the next test
            // adds its bit to what is there.
            if ((result & (kNameMatches | kFipsChain)) != (kNameMatches | kFipsChain)) {
                stage_.certErrorBits = 0x800;
                stage_.certErrorFlag = 1;
            }
            if ((result & kFipsNotCompliant) == kFipsNotCompliant) {
                stage_.certErrorBits |= 0x2000;
                stage_.certErrorFlag = 1;
            }
        }
        // A chain trusted by the portal's own CAs needs no prompt; the
        // transport still verifies it (or takes only the pinned one).
        if (result & kChainTrusted)
            portalValues_.m_bVerifyPortalCertificate = false;
        if (stage_.certErrorFlag)
            stage_.certVerified = false;
        if (!portalValues_.m_bVerifyPortalCertificate)
            stage_.certVerified = true;
        break;
    }
    if (stage_.tcpConnectMs)
        KOV_DEBUG("Portal tcp connection time is %d\n", static_cast<int>(stage_.tcpConnectMs));
}

// Returns a buffer that the caller must free with delete[], or null on failure. The loop has no
// bound of its own: it ends with the break on a good answer or with the null return, at the latest
// after the second attempt.
char* KovPortalRun::SendPrelogin(void* session, const char* portal) {
    KovPreloginForm form;
    form.hostId = device_.GetHostId().c_str();
    form.clientOs = settings_.m_strPredefinedOsType.c_str();
    form.osVersion = device_.GetOsVersion();
    form.defaultBrowser = stage_.defaultBrowser.c_str();
    form.prelogon = mode_.InPrelogon();
    const std::string body = kov_form_join(kov_prelogin_fields(form));

    // Send, with one more try over the other family.
    address_.SetUseIpv6(mode_.PortalPrefersIpv6() || address_.MappedToIpv6());
    std::unique_ptr<char[]> answer;
    int status = 0;
    for (int attempt = 0;; ++attempt) {
        // The address is determined again on every pass because the family preference may have
        // been flipped at the end of the previous one. ConnectAddress has to be read after it.
        DeterminePortalIP();
        const CString target = address_.ConnectAddress();
        stage_.clientCertRequired = 0;
        answer.reset(SendToPortal(session, host_.c_str(), target.c_str(), port_, "/tavro/prelogin.esp", body,
                                  portalValues_.m_bVerifyPortalCertificate, &status));
        if (kov_log_enabled(KOV_LEVEL_DEBUG)) {
            KOV_DEBUG("prelogin to portal result is %s\n", answer ? "" : "(null)");
            if (answer)
                kov_log_xml_rows(answer.get());
        }
        if (transport_.PortalCertificateRefused()) {
            // The question names the faults the transport found.
            stage_.certErrorFlag = 1;
            stage_.certErrorBits |= transport_.PortalCertificateErrors();
        }
        // With verification still on, the certificate counts as verified only if an answer came
        // and no fault is flagged. With it off, the verdict from CheckPortalCertificate stands.
        if (portalValues_.m_bVerifyPortalCertificate)
            stage_.certVerified = stage_.certErrorFlag ? false : answer != nullptr;
        // An answer alone is not enough. A fault flagged earlier by CheckPortalCertificate also
        // makes the attempt fail, and the answer is dropped unread.
        if (answer && !stage_.certErrorFlag)
            break;
        KOV_DEBUG("Failed to pre-login to the portal %s with return value %d(%s).\n", portal, status,
                  status ? kov_get_error_text(status).c_str() : "0");
        // A second try needs an address in both families and no certificate fault. After a fault
        // the caller gets null, and certErrorBits holds the reason.
        if (attempt >= 1 || ipv4_.IsEmpty() || ipv6_.IsEmpty() || stage_.certErrorFlag)
            return nullptr;
        // The flip is made in the service mode, not in a local variable, so it outlasts this run,
        // and it stays flipped even if the second try fails too.
        mode_.SetPortalPrefersIpv6(!mode_.PortalPrefersIpv6());
        KOV_DEBUG("Portal prefer ipv6 is flipped to %d\n", mode_.PortalPrefersIpv6() ? 1 : 0);
    }
    return answer.release();
}

// Returns false when the login must stop. answerMalformed is set only for text that cannot be read
// as a pre-login answer; a well-formed refusal by the portal leaves it alone.
bool KovPortalRun::ReadPreloginAnswer(const char* portal, const std::string& raw, unsigned char* addressChanged) {
    // The captive portal check needs the raw text, because a page that is not XML is rejected
    // further down and never reaches the parser.
    captivePortalCheck_.CheckPreLoginResponse(raw.c_str());
    std::string krbName = kov_krb_norm_username(raw);
    if (!krbName.empty())
        KOV_DEBUG("krb-norm-username=%s\n", kov_log_text(krbName).c_str());
    // An old portal answers with this page, and the login goes on without any pre-login data. The
    // test must stay ahead of the XML test, where a page of this kind could end as a malformed
    // answer.
    if (raw.find(kNotFoundPage) != std::string::npos) {
        KOV_DEBUG("Portal %s is 4.0, does not support pre-login.\n", portal);
        return true;
    }
    if (!kov_starts_as_xml_document(raw)) {
        KOV_ERROR("Pre-login response is not XML. Message: %s\n", kov_log_text(raw.substr(0, 256)).c_str());
        stage_.answerMalformed = true;
        return false;
    }
    CObjDB document(kov_parse_statistics());
    // A web page can begin like an XML document, so the closing html tag is looked for as well
    // before the text is accepted.
    if (raw.find("</html>") != std::string::npos || !document.SetDoc(raw.c_str())) {
        KOV_ERROR("failed to SetDoc for pre-login. Message: %s\n", kov_log_text(raw.substr(0, 256)).c_str());
        stage_.answerMalformed = true;
        return false;
    }
    const char* statusText = answer_text(document, "status");
    if (!statusText) {
        KOV_ERROR("cannot parse %s from pre-login response.\n", "status");
        stage_.answerMalformed = true;
        return false;
    }
    const char* region = answer_text(document, "region");
    KOV_DEBUG("REGION-PRIO, region code is %s\n", kov_log_text(region).c_str());
    // The region and the pre-login time are stored before the status is judged, so an answer in
    // which the portal refuses the client updates them too.
    sharedPortal_.SetRegionCode(region ? region : "");
    if (sharedPortal_.Status() != 2)
        stage_.lastPreloginTime = static_cast<int64_t>(time(nullptr));

    if (std::strcmp(statusText, "Success") != 0) {
        ReadPreloginFailure(document, statusText);
        return false;
    }
    // The labels and SAML fields are read before the autosubmit test because an answer without
    // that tag returns early, with success, and skips the CAS, Kerberos and connected-ip parts.
    ReadSamlAndAuthLabels(document);
    const char* autosubmitText = answer_text(document, "autosubmit");
    if (!autosubmitText) {
        KOV_DEBUG("cannot parse %s from pre-login response.\n", "autosubmit");
        return true;
    }
    stage_.autosubmit = false;
    signIn_.ClearPortalAutosubmit();
    std::string autosubmit = autosubmitText;
    // An overridden user name switches off the submit for a certificate user, but not for
    // Kerberos: a krb-norm-username further down sets autosubmit back to "true".
    if (certificates_.UserNameOverridden() && autosubmit == "true") {
        KOV_DEBUG("Don't use cc-username\n");
        autosubmit = "false";
    }
    // The local setting is the default. If the tag is present it decides alone, so a value of "no"
    // turns the setting off.
    signIn_.PortalPrompt().authApi = settings_.m_settings.rsaAuthApi;
    if (const char* value = answer_text(document, "auth-api"))
        signIn_.PortalPrompt().authApi = yes_or_true(value);
    KOV_DEBUG("m_bAuthApi is %s\n", signIn_.PortalPrompt().authApi ? "true" : "false");
    stage_.casAuth = answer_text(document, "cas-auth") ? answer_text(document, "cas-auth") : "no";
    signIn_.PortalSaml().casAuth = stage_.casAuth;
    signIn_.SetPortalCasAuth(stage_.casAuth == "yes");
    KOV_DEBUG("cas-auth is %s\n", kov_log_text(stage_.casAuth.c_str()).c_str());

    std::string ccUser;
    // The Kerberos name wins over ccusername, which is looked up only when there is no Kerberos
    // name.
    if (!krbName.empty()) {
        KOV_DEBUG("kerberos, tag %s do exist, force autoSubmit to true\n", "krb-norm-username");
        ccUser = krbName;
        autosubmit = "true";
    } else if (const char* value = answer_text(document, "ccusername")) {
        ccUser = value;
    }
    if (!ReadKerberos(document))
        return false;
    ReadConnectedIp(document, addressChanged);
    serviceHost_.UpdateDemFromPortalPrelogin(&document);
    // A changed portal address stops this pre-login unless Kerberos succeeded. The code here only
    // ever writes 1 to the flag, so the caller must clear it beforehand.
    if (!stage_.kerberosSuccess && addressChanged && *addressChanged) {
        KOV_DEBUG("Portal IP changed.\n");
        return false;
    }
    if (autosubmit != "true" || mode_.InPrelogon())
        return true;
    if (ccUser.empty()) {
        KOV_DEBUG("no ccusername in pre-login response.\n");
        return true;
    }
    KOV_DEBUG("ccusername is %s, autosubmit is %s\n", kov_log_text(ccUser).c_str(), kov_log_text(autosubmit).c_str());
    TakeCertificateUser(ccUser);
    return true;
}

// Sorts a refusal into three cases: a missing client certificate, which is either enrolled again
// or chosen again at the next login; a headless service, which only logs; and anything else, which
// is shown to the user.
void KovPortalRun::ReadPreloginFailure(CObjDB& document, const char* statusText) {
    KOV_DEBUG("prelogin status is %s\n", kov_log_text(statusText).c_str());
    const char* message = answer_text(document, "msg");
    if (!message)
        KOV_ERROR("cannot parse %s from pre-login response.\n", "msg");
    KOV_ERROR("pre-login error message: %s\n", kov_log_text(message).c_str());
    if (message && std::strcmp(message, kClientCertRequired) == 0) {
        if (certificates_.ScepCertificateUsed()) {
            ScepEnrolment().Retry();
        } else {
            stage_.clientCertRequired = 1;
            signIn_.SetClientCertRequired(true);
            const char* longMessage = answer_text(document, "newmsg");
            if (longMessage && std::strcmp(longMessage, kClientCertRequiredLong) == 0)
                stage_.clientCertRequiredMessage = true;
            // The certificate the transport chose did not do: the next
            // attempt chooses again.
            KOV_DEBUG("The portal refused the client certificate; the next login chooses again\n");
            certificates_.ResetClientCertificate();
        }
    } else if (mode_.Headless()) {
        KOV_DEBUG("HeadlessMode: portal pre-login failed.\n");
    } else {
        // The error is stored before the response goes out, so it is already in place when the
        // client is told.
        portalNotices_.SetPendingError(message ? message : "");
        agent_.SendResponseToClient(0, KOV_SERVER_PORTAL);
    }
}

// Two rules apply side by side. Fields set through text_or_empty are emptied when their tag is
// missing, while fields set under an if keep their earlier value. A prelogin-cookie stored here
// makes PreloginNeeded skip the next pre-login unless a new request replaces it.
void KovPortalRun::ReadSamlAndAuthLabels(CObjDB& document) {
    KovAuthPrompt& prompt = signIn_.PortalPrompt();
    KovSamlState& saml = signIn_.PortalSaml();
    prompt.usernameLabel = text_or_empty(answer_text(document, "username-label"));
    prompt.passwordLabel = text_or_empty(answer_text(document, "password-label"));
    if (const char* value = answer_text(document, "saml-auth-status"))
        saml.authStatus = atoi(value);
    saml.authMethod = text_or_empty(answer_text(document, "saml-auth-method"));
    if (const char* value = answer_text(document, "saml-request"))
        saml.request = value;
    if (const char* value = answer_text(document, "prelogin-cookie"))
        saml.preloginCookie = value;
    if (const char* value = answer_text(document, "saml-chrome-sso-support"))
        saml.chromeSsoSupport = value;
    saml.defaultBrowser = text_or_empty(answer_text(document, "saml-default-browser"));
    if (const char* value = answer_text(document, "saml-request-id"))
        saml.requestId = value;
    prompt.authMessage = text_or_empty(answer_text(document, "authentication-message"));
}

// Only the first character of the status counts. A missing tag means no Kerberos, and the login
// goes on. False is returned only for a '0' combined with the setting that forbids falling back to
// another method.
bool KovPortalRun::ReadKerberos(CObjDB& document) {
    const char* krb = answer_text(document, "krb-auth-status");
    stage_.kerberosSuccess = krb && krb[0] == '1';
    signIn_.SetPortalKerberos(stage_.kerberosSuccess);
    if (krb && krb[0] == '0') {
        if (portalSettings_.m_stopOnKerberosFail) {
            KOV_DEBUG("kerberos, auth failed, and the previous flag is 1, which means to stop it, so do it now\n");
            if (!portalNotices_.RefreshInProgress())
                sharedPortal_.SetStatus(9);
            agent_.SetLastError("Could not authenticate. If the issue persists, contact your administrator.", 1,
                                      nullptr, nullptr);
            agent_.SendResponseToClient(0, KOV_SERVER_STATUS);
            return false;
        }
        KOV_DEBUG("kerberos, auth failed, but previous flag is 1, which means to continue to fall back.\n");
    } else if (krb) {
        KOV_DEBUG("kerberos, auth success\n");
    }
    return true;
}

void KovPortalRun::ReadConnectedIp(CObjDB& document, unsigned char* addressChanged) {
    // The address under which the portal sees this connection.
    char skip[256] = {};
    try {
        if (CKovRegKey("KovQvS", 1).GetRegValue("DisablePortalIpValidation", skip, sizeof skip) != 0)
            skip[0] = '\0';
    } catch (const kovplatform::PlatformError&) {
        // If the setting cannot be read, whether by return value or by exception, the text stays
        // empty and the address check stays on.
        skip[0] = '\0';
    }
    if (yes_or_true(skip)) {
        KOV_DEBUG("Skip validating connected-ip for portal\n");
    } else if (const char* connected = answer_text(document, "connected-ip"); connected && connected[0] &&
                                                                              connected[0] != '0') {
        KOV_DEBUG("Connected ip for portal %s\n", kov_log_text(connected).c_str());
        {
            std::lock_guard lock(signals_.AddressLock());
            stage_.connectedIp = connected;
        }
        if (kov_is_ipv4(connected)) {
            // The reported address is compared with the resolved address of its own family. If
            // none was resolved for that family, there is nothing to compare and no change is
            // reported.
            if (!ipv4_.IsEmpty() && ipv4_ != connected) {
                KOV_DEBUG("Portal IP is changed from %s to %s\n", ipv4_.c_str(), kov_log_text(connected).c_str());
                if (addressChanged)
                    *addressChanged = 1;
            }
        } else if (!ipv6_.IsEmpty() && ipv6_ != connected) {
            KOV_DEBUG("Portal is changed from %s to %s\n", ipv6_.c_str(), kov_log_text(connected).c_str());
            if (addressChanged)
                *addressChanged = 1;
        }
    }
}

// Fills the stage and the user identity with the name, both raw and URL-encoded. If an encoding
// fails, the encoded field is emptied so that no part of an older name or a half-written one is
// sent.
void KovPortalRun::TakeCertificateUser(const std::string& ccUser) {
    char domain[256] = {};
    char user[256] = {};
    kov_split_domain_user(ccUser.c_str(), domain, user);
    stage_.ccUserName = user;
    char encoded[KOV_USER_NAME_ENCODED_SIZE] = {};
    stage_.ccUserNameEncoded = serviceHost_.UrlEncode(user, encoded, sizeof encoded) ? encoded : "";
    kov_strlcpy(userIdentity_.m_domainNameRaw, domain, sizeof userIdentity_.m_domainNameRaw);
    if (!serviceHost_.UrlEncode(domain, userIdentity_.m_domainName, sizeof userIdentity_.m_domainName))
        userIdentity_.m_domainName[0] = '\0';
    kov_strlcpy(userIdentity_.m_userNameRaw, user, sizeof userIdentity_.m_userNameRaw);
    if (!serviceHost_.UrlEncode(user, userIdentity_.m_userName, sizeof userIdentity_.m_userName))
        userIdentity_.m_userName[0] = '\0';
    stage_.autosubmit = true;
    signIn_.SetPortalCertificateUser(user);
    KOV_DEBUG("auto submit is true\n");
}
