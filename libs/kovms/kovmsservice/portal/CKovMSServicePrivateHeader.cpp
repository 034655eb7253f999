// What the portal or a gateway says besides its answer: the quarantine
// status and the private header of a rejected request. With them the
// pre-logon tunnel rename helpers, the attempted-gateway report and the
// enforcer's name exceptions.
#include <cstring>
#include <string>
#include <string_view>

#include "tunnel/CControlManager.h"
#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "service/CKovMSService.h"
#include "config/CKovPortalCfg.h"
#include "kov_log.h"
#include "kov_name_utils.h"
#include "kov_util.h"

namespace {

// Acts on the private header of a rejected request and keeps the quarantine state shown to the
// client. CheckPrivateHeader takes a null gateway to mean the portal; it turns the header into
// flags on the service or the gateway, or into a message for the user, and passes quarantine
// changes to SetQuarantine. That method stores a text under m_csDiscoveryTexts before it sends the
// client a reply, and TakeMustShowError hands the text out once. The remaining methods are
// separate helpers for the tunnel rename, the attempted-gateway report and the enforcer's name
// exceptions.
constexpr char kChangePasswordFailed[] = "auth-failed-change-password-failed";
// Limit in bytes for the whole report. An entry that would pass it is left out whole, so the text
// never ends inside an encoded character.
constexpr size_t kAttemptedGwsLimit = 3959;

// Messages shown for the headers of the error list (null: the header).
struct HeaderMessage {
    // Compared with the whole header, so a header with anything added does not match.
    const char* header;
    const char* message;
};
constexpr HeaderMessage kHeaderMessages[] = {
    {"missing-required-input-parameters", nullptr},
    {"gateway-name-not-found", nullptr},
    {"found-gateway-with-invalid-type", nullptr},
    {"invalid-authentication-cookie",
     "Per your administrator's policy, enter login credentials to authenticate to Tavro."},
    {"client-rename-error",
     "Could not rename the pre - logon tunnel to the user tunnel.Tavro was disconnected from the VPN tunnel after "
     "the grace period expired."},
    {"client-rename-config-publish-error", nullptr},
    {"authentication-cookie-usage-is-restricted-to-specified-ip-addresses",
     "Tavro was unable to establish a connection. Try re-entering your login credentials to authenticate to the "
     "gateway. If the issue persists, contact your administrator."},
    {"existing-user-session-found", nullptr},
    {"server-out-of-memory", nullptr},
    {"error-register-new-user", nullptr},
    {"maximum-number-of-users-reached",
     "Could not connect to gateway. The maximum number of users is reached. If the issue persists, contact your "
     "administrator."},
    {"delete-user-failed", nullptr},
    {"invalid-user-name", nullptr},
    {"invalid-saml-info", nullptr},
};

// The code and message of a change-password failure header: the code starts
// one character after the marker and runs to the first '='; the message is
// what follows it. false (nothing parsed) when the header has no '=' after
// the code's first character.
bool parse_change_password_failure(std::string_view header, std::string& code, std::string& message) {
    size_t marker = header.find(kChangePasswordFailed);
    if (marker == std::string_view::npos)
        return false;
    // sizeof counts the terminating zero, so the 34-character marker gives 35, which also skips
    // the separator. In "auth-failed-change-password-failed:648=Too short" the code starts at 35
    // and the '=' is at 38, giving code "648" and message "Too short".
    size_t codeStart = marker + sizeof kChangePasswordFailed;  // one separator character
    // The first '=' of the whole header counts: one before the code makes the parse fail, while
    // later ones stay in the message.
    size_t equals = header.find('=');
    if (equals == std::string_view::npos || codeStart >= header.size() || equals <= codeStart)
        return false;
    code.assign(header.substr(codeStart, equals - codeStart));
    message.assign(header.substr(equals + 1));
    return true;
}

const char* gateway_text(const CKovGateway* gateway) {
    return gateway->GetHost();
}

}  // namespace

// Leaves the text in place, unlike TakeMustShowError.
CString CKovMSService::GetMustShowError() const {
    std::lock_guard lock(m_csDiscoveryTexts);
    return m_strMustShowError;
}

// Reads and clears under one lock, so a stored text goes to one caller only. SetQuarantine sets
// the level under the same lock: false with the text for a new quarantine, true with the text for
// a lifted one.
void CKovMSService::TakeMustShowError(CString& text, bool& levelInfo) {
    std::lock_guard lock(m_csDiscoveryTexts);
    text = m_strMustShowError;
    m_strMustShowError.Empty();
    levelInfo = m_bMustShowLevelInfo.load();
}

void CKovMSService::SetQuarantine(bool quarantined, bool block, CKovGateway* gateway) {
    // Updated even when the quarantine state itself does not change. Lifting a quarantine does not
    // reset it here; CheckPrivateHeader does that before its call.
    if (quarantined)
        m_bQuarantineBlock = block;
    // A repeated header stops here, so the client does not get the same message and reply again.
    if (quarantined == m_bQuarantined.load()) {
        KOV_DEBUG("Quarantine status is already %s\n", quarantined ? "yes" : "no");
        return;
    }
    m_bQuarantined = quarantined;
    KOV_DEBUG("Set quarantine to %s\n", quarantined ? "yes" : "no");
    if (quarantined) {
        // The shared pointer keeps the configuration alive while the attribute text is copied.
        std::shared_ptr<CKovPortalCfg> cfg = GetPortalConfig();
        const char* add = cfg ? cfg->GetAttrValueInternal("quarantine-add-message") : nullptr;
        CString message = add ? add : "";
        {
            std::lock_guard lock(m_csDiscoveryTexts);
            m_bMustShowLevelInfo = false;
            m_strMustShowError = message;
        }
        int type = m_dwNetworkType.load();
        // An unknown network counts as external only when m_bInternalDiscovery is 0.
        bool external = type == KOV_NETWORK_EXTERNAL || (type == KOV_NETWORK_UNKNOWN && m_bInternalDiscovery == 0);
        if (block && external && !IsVPNConnected()) {
            KOV_DEBUG("Set disconnected state for quarantine block in external network\n");
            SetState("Disconnected");
        }
        if (!message.IsEmpty())  // no text, no error to report
            ProcessTroubleshootingError(message.c_str(), gateway, "");
    } else {
        std::shared_ptr<CKovPortalCfg> cfg = GetPortalConfig();
        const char* remove = cfg ? cfg->GetAttrValueInternal("quarantine-remove-message") : nullptr;
        // Text and level change under one lock, so that TakeMustShowError cannot pair the new text
        // with the old level.
        std::lock_guard lock(m_csDiscoveryTexts);
        m_strMustShowError = remove ? remove : "";
        m_bMustShowLevelInfo = true;
    }
    // Sent after the text, the level and the state have been set, and only when the quarantine
    // state has changed.
    SendResponseToClient(0, 2);
}

// A null header changes nothing. Apart from the change-password marker, which may stand anywhere
// in the text, headers are compared whole, so a longer variant of a known header is not
// recognised.
void CKovMSService::CheckPrivateHeader(const char* header, CKovGateway* gateway) {
    if (!header) {
        KOV_DEBUG("phd is NULL for %s\n", gateway ? "gateway" : "portal");
        return;
    }
    const std::string_view text(header);
    const bool changePasswordFailed = text.find(kChangePasswordFailed) != std::string_view::npos;
    // The details are parsed only during a password change or when the header contains "648";
    // otherwise the marker is treated as a plain failure.
    const bool parseChange = changePasswordFailed && (m_bChangingPassword || text.find("648") != std::string_view::npos);

    // messageMax leaves out the terminating zero, so the buffer must hold 768 bytes for the
    // gateway's 767. The failure flag is set even if nothing can be parsed; code and message then
    // keep their earlier contents.
    auto record_change_password_failure = [&](size_t messageMax) {
        m_bChangePasswordFailed = true;
        std::string code;
        std::string message;
        if (parse_change_password_failure(text, code, message)) {
            kov_strlcpy(m_szChangePasswordErrCode, code.c_str(), sizeof m_szChangePasswordErrCode);
            kov_strlcpy(m_szChangePasswordErrMsg, message.c_str(), messageMax + 1);
        }
        KOV_DEBUG("change password failed, errCode=%s, errMsg=%s\n", m_szChangePasswordErrCode,
                  m_szChangePasswordErrMsg);
    };

    if (!gateway) {
        KOV_DEBUG("Auth failed. Private header is %s\n", header);
        if (IsInPrelogon() && std::strcmp(m_userNameRaw, "pre-logon") == 0) {
            KOV_DEBUG("Increase pre-logon retry interval to 30 minutes\n");
            // 30 minutes * 60 seconds * 1000 = 1800000 milliseconds.
            m_nPrelogonRetryIntervalMs = 1800000;
        }
        if (changePasswordFailed) {
            if (parseChange) {
                KOV_DEBUG("Auth failed change password failed\n");
                record_change_password_failure(255);
            }
        } else if (text == "auth-failed-password-expired") {
            KOV_DEBUG("Auth failed password expired for portal\n");
            m_bPortalPasswordExpired = true;
        } else if (text == "auth-failed-password-empty") {
            KOV_DEBUG("Auth failed empty password for portal\n");
            m_bPortalPasswordEmpty = true;
        } else if (text == "auth-failed-invalid-cookie") {
            m_portalStage.invalidCookie = true;
        }
        // The portal path ends here: the quarantine and gateway handling below needs a gateway.
        return;
    }

    const char* host = gateway_text(gateway);
    if (text == "device-quarantined") {
        KOV_DEBUG("Device is quarantined (block). Gateway %s\n", host);
        // Returns without setting any credential flag, as this refusal is about the device and not
        // the user.
        SetQuarantine(true, true, nullptr);
        return;
    }
    // Any other header from a gateway ends the quarantine. The block flag is cleared first because
    // SetQuarantine leaves it alone when lifting.
    if (m_bQuarantineBlock.load()) {
        KOV_DEBUG("Device is removed from quarantine (block)\n");
        m_bQuarantineBlock = false;
    }
    if (m_bQuarantined.load())
        SetQuarantine(false, false, gateway);
    else
        KOV_DEBUG("Quarantine status is already %s\n", "no");

    if (text == "invalid-license") {
        KOV_DEBUG("Gateway %s has invalid license.\n", host);
        gateway->m_bInvalidLicense = true;
    } else if (text == "invalid-client-certificate") {
        KOV_DEBUG("Client cert is invalid to the gateway %s\n", host);
        gateway->m_bClientCertValid = false;
    } else if (text == "auth-failed") {
        KOV_DEBUG("user credential is invalid to the gateway %s\n", host);
        gateway->m_bInvalidUserCredential = true;
    } else if (text == "invalid-user-passwd-format") {
        KOV_DEBUG("invalid user password format. Gateway %s, user %s\n", host, m_userNameRaw);
        // This refusal sets flags on the service rather than on the gateway, and turns SSO off so
        // that the same credential is not taken from there again.
        m_bUserCredentialInvalid = true;
        m_bUserAuthentication = false;
        m_bUseSso = false;
    } else if (text == "auth-failed-password-empty") {
        KOV_DEBUG("Auth failed empty password for gateway %s\n", host);
        gateway->m_bInvalidUserCredential = true;
        gateway->m_bAuthFailedPasswordEmpty = 1;
    } else if (text == "auth-failed-invalid-cookie") {
        // The rejected cookie is marked apart from the general credential failure, so that the two
        // can be told from each other.
        KOV_DEBUG("invalid user auth cookie. Gateway %s\n", host);
        gateway->m_bAuthCookieRejected = 1;
        gateway->m_bInvalidUserCredential = true;
    } else if (text == "auth-failed-password-expired") {
        KOV_DEBUG("Auth failed password expired for gateway %s\n", host);
        gateway->m_bInvalidUserCredential = true;
        m_bGatewayPasswordExpired = true;
    } else if (changePasswordFailed && parseChange) {
        KOV_DEBUG("Auth failed change password failed for gateway %s\n", host);
        gateway->m_bInvalidUserCredential = true;
        record_change_password_failure(767);
    } else if (changePasswordFailed) {
        // The marker is there, but no change is in progress and "648" is absent: the gateway is
        // treated as having refused the credential.
        KOV_DEBUG("user credential is invalid to the gateway %s\n", host);
        gateway->m_bInvalidUserCredential = true;
    } else {
        bool matched = false;
        for (const HeaderMessage& entry : kHeaderMessages) {
            if (text != entry.header)
                continue;
            // Entries without a message show the header itself, for example
            // "server-out-of-memory".
            const char* message = entry.message ? entry.message : header;
            gateway->ShowGatewayErrorOnClient(message, 0, message);
            matched = true;
            break;
        }
        KOV_DEBUG("Status code: %d, private header: %s\n", -1, header);
        if (!matched)
            KOV_DEBUG("unknown private header %s. Gateway %s, status code %d\n", header, host, -1);
    }
}

void CKovMSService::UpdatePreGatewayUser(CKovGateway* gateway) {
    // Cleared before the null check, so a call without a gateway leaves no earlier user behind.
    m_szPreGatewayUserName[0] = '\0';
    m_szPreGatewayDomain[0] = '\0';
    if (!gateway) {
        KOV_ERROR("pGateway is NULL\n");
        return;
    }
    // The name from the certificate is used when the gateway asks for it or when there is no login
    // name.
    const char* user = gateway->bUseCCUser || !gateway->m_userName[0] ? gateway->m_szCCUserName
                                                                       : gateway->m_userName;
    kov_strlcpy(m_szPreGatewayUserName, user, sizeof m_szPreGatewayUserName);
    kov_strlcpy(m_szPreGatewayDomain, gateway->m_szDomain, sizeof m_szPreGatewayDomain);
}

// Signals the thread first, then forgets the preserved user and the start time. The two are reset
// even if the event was never created.
void CKovMSService::QuitPreserveTunnelMonitoring() {
    KOV_DEBUG("Set preserve tunnel thread quit event\n");
    if (m_hPreserveTunnelThreadQuitEvent)
        m_hPreserveTunnelThreadQuitEvent->set();
    std::lock_guard lock(m_csDiscoveryTexts);
    m_tPreserveTunnelStart = 0;
    m_strPreservedUser.Empty();
}

// If the rename still needs an authentication prompt, the client is told so and nothing else is
// touched: the monitors keep running. Otherwise either the preserve or the grace period monitoring
// is stopped, and only the grace period case with grace set sends a reply.
void CKovMSService::PostTunnelRenameHandling(int socket, bool grace, bool preserve) {
    if (m_bPrelogonRenameAuthFail.load()) {
        KOV_DEBUG("Auth prompt needed during tunnel rename\n");
        SendResponseToClient(socket, 33);
        return;
    }
    if (preserve) {
        QuitPreserveTunnelMonitoring();
    } else {
        m_userSwitch.m_tLastUserSwitchTime = 0;
        KOV_DEBUG("Set RdpGracePeriodMonitorThreadQuitEvent\n");
        if (m_hRdpGracePeriodMonitorThreadQuitEvent)
            m_hRdpGracePeriodMonitorThreadQuitEvent->set();
        if (grace)
            SendResponseToClient(socket, 33);
    }
    // The renamed tunnel belongs to the next user: the application rules of
    // split tunnelling go to the enforcer again. Only a client OS "Windows"
    // has them.
    CControlManager* manager = g_controlManager;
    if (manager && manager->IsClientOsWindows() && manager->m_bSplitTunnelDomainApp) {
        KOV_DEBUG("Re-apply app based split tunneling rules if applicable...\n");
        manager->SPReapplyAppRules();
    }
}

// Builds one entry for each attempted external gateway, with commas and semicolons already
// encoded. Description "Paris", response time 42 and priority 1 give "Paris%2C42%2C1%3B", which a
// form decoder reads as "Paris,42,1;".
void CKovMSService::GetAttemptedGws(CString& out) {
    out.Empty();
    if (!m_gwList || m_gwList->GetExternalCount() == 0) {
        KOV_DEBUG("No external gateways for attempted gateway report\n");
        return;
    }
    std::string report;
    for (int i = 0; i < m_gwList->GetExternalCount(); ++i) {
        const CKovGateway* gateway = m_gwList->GetExternalGateway(i);
        if (!gateway->m_bAttempted)
            continue;
        // The description goes into a form value: encode it as one.
        char* encoded = nullptr;
        if (kov_util_normalize_url(gateway->m_szDescription, &encoded) != 0 || !encoded) {
            KOV_ERROR("Cannot encode the description of gateway %s\n", gateway->GetHost());
            // A description that cannot be encoded costs only its own entry, not the report.
            continue;
        }
        CString entry;
        entry.Format("%s%%2C%d%%2C%d%%3B", encoded, gateway->m_nResponseTime, gateway->m_nPriority);
        // The encoder's array is released here, after Format has copied its text into the entry.
        delete[] encoded;
        // Tested before the entry is added, and the loop then stops: a shorter entry further on is
        // not tried either.
        if (report.size() + static_cast<size_t>(entry.GetLength()) > kAttemptedGwsLimit) {
            KOV_ERROR("Attempted gateway report exceeds firewall's limitation. Trucated\n");
            break;
        }
        report += entry.c_str();
    }
    out = report.c_str();
}

// True only if the enforcer is on and its list has at least one entry.
bool CKovMSService::IsEnforcerExceptionForFqdnEnabled() {
    if (!GetConfigAttrValueBool("enforce-tavro", false))
        return false;
    CString list;
    std::shared_ptr<CKovPortalCfg> cfg = GetPortalConfig();
    const char* fromConfig = cfg ? cfg->GetAttrValueInternal("enforcer-exception-list-domain") : nullptr;
    // A list in the portal configuration wins even when it is empty; the other setting is read
    // only if the attribute is absent.
    if (fromConfig) {
        list = fromConfig;
    } else {
        KOV_DEBUG("read fqdn exceptionsList config from registry key\n");
        list = GetConfigAttrValue("enforcer-exception-list-domain", nullptr);
    }
    if (list.IsEmpty())
        return false;
    int count = 0;
    // Only the number of entries is wanted, so no place is given for the entries themselves.
    kov_parse_comma_list(list.c_str(), &count, nullptr);
    return count >= 1;
}
