// The kind-specific elements of the replies to the agent, added after the
// common elements and outside the request lock.
#include <cinttypes>
#include <cstring>

#include "kov_reply_words.h"
#include "gateway/CKovGateway.h"
#include "hip/CKovHipCollect.h"
#include "service/CKovMSService.h"
#include "config/CKovPortalCfg.h"
#include "CKovRegKey.h"
#include "CObjDB.h"
#include "kov_log.h"
#include "kov_md5.h"
#include "kov_server_msg.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"
#include "kov_text.h"

namespace {

// A null text becomes an empty one, so the element is still present in the reply and the agent
// sees a blank value, not a missing name. Code that wants an element left out must skip the call,
// as the methods below do with their own tests.
void set(kov_obj* root, const char* name, const char* text) {
    CObj(root).SetString(name, text ? text : "");
}

void set(kov_obj* root, const char* name, const CString& text) {
    set(root, name, text.c_str());
}

void set_number(kov_obj* root, const char* name, const char* format, long long value) {
    char text[32];
    kov_snprintf(text, sizeof text, format, value);
    set(root, name, text);
}

// The words "(version_number)" go out exactly as written here. The real version travels beside the
// text, in the dem-agent-version element of the same reply.
constexpr char kDemInstalled[] =
    "Per administrator policy, Tavro successfully installed the user experience management agent "
    "(version_number).";
constexpr char kDemUninstalled[] =
    "Per administrator policy, Tavro successfully uninstalled the user experience management agent "
    "(version_number).";
// Compared with the stored install mode. A match drops the hint on how to disable from the install
// message, and in the on/off replies it selects the admin wording.
constexpr char kDemAdminControl[] = "install-with-admin-control";

}  // namespace

// Builds the settings reply for the HIP kind, and also the tail of a refresh reply whose
// configuration changed. The elements go from plain settings to the two XML subtrees of the portal
// configuration. A subtree that does not parse is logged and left out, and the rest of the reply
// still goes to the agent.
void CKovMSService::AddHipElements(kov_obj* root, const AddSubtreeFn& addSubtree) {
    // Both events are cleared before the first element is added, so this happens even when the
    // upgrade return below cuts the reply short.
    if (m_hFedMandateEvent)
        m_hFedMandateEvent->reset();
    if (m_hFedMandateCancelEvent)
        m_hFedMandateCancelEvent->reset();
    set(root, "version", GetConfigAttrValue("version", ""));
    // Marks a reply built while a refresh is still running, when the outcome is not known yet.
    // AddRefreshConfigurationElements lowers the flag before it calls this method, so its own
    // "yes" is not joined by this "tbd".
    if (m_portalNotices.RefreshInProgress())
        set(root, "portal-config-changed", "tbd");
    // A client that must upgrade first gets the version and perhaps the refresh mark, but no
    // settings. An element it needs in that state has to be added above this test.
    if (m_portalNotices.ClientNeedsUpgrade()) {
        KOV_DEBUG("Tavro client needs upgrade. Skip adding more attributes for KovQvA.\n");
        return;
    }
    set(root, "use-sso", GetConfigAttrValue("use-sso", "yes"));
    set(root, "on-demand", yes_no(IsOnDemand()));
    set(root, "pre-logon-then-on-demand", yes_no(m_mode.PrelogonThenOnDemand()));
    set(root, "portal-name", GetConfigAttrValue("portal-name", ""));
    set(root, "agent-user-override-key", GetConfigAttrValue("agent-user-override-key", ""));
    set(root, "client-role", GetConfigAttrValue("client-role", ""));
    // Stays empty when there is no collector. The element is sent all the same, with an empty
    // value.
    CString interval;
    if (m_hipCollect)
        m_hipCollect->GetHipCheckInterval(interval);
    set(root, "hip-report-interval", interval);
    // The two refresh elements go together: they need the switch on and an interval above zero.
    // With the switch on but no interval configured, the default of 0 suppresses both.
    int refreshInterval = GetConfigAttrValueInteger("refresh-config-interval", 0);
    if (GetConfigAttrValueBool("refresh-config", false) && refreshInterval > 0) {
        set(root, "refresh-config", "yes");
        set_number(root, "refresh-config-interval", "%d", refreshInterval);
    }
    // The default of 2 stands for "not configured": 1 sends yes, 0 sends no, and any other value
    // leaves the element out so that the agent can tell unset from no.
    int collectHip = GetConfigAttrValueInteger("collect-hip-data", 2);
    if (collectHip == 0 || collectHip == 1)
        set(root, "collect-hip-data", yes_no(collectHip == 1));

    // The local shared pointer keeps this configuration object alive to the end of the method,
    // even if the service switches to another one meanwhile. Both subtrees therefore come from the
    // same object.
    std::shared_ptr<CKovPortalCfg> cfg = GetPortalConfig();
    CString agentUi = cfg ? cfg->GetAgentUiText() : CString();
    if (!agentUi.IsEmpty()) {
        std::string error;
        if (addSubtree("agent-ui", agentUi.c_str(), error) == SubtreeResult::added) {
            // The passcode is read back from the subtree just added, which saves a second parse of
            // the XML. The null default separates a missing passcode, which leaves the stored one
            // alone, from one that is present but empty.
            kov_obj* node = kov_obj_get_value(root, "agent-ui");
            const char* passcode = kov_obj_get_string(node, "passcode", nullptr);
            if (passcode)
                m_credentials.SetDisablePasscode(passcode);
        } else {
            KOV_ERROR("Invalid agent-ui XML. Error: %s\n", error.c_str());
        }
        // The text can carry the passcode, so the local copy and the one inside the configuration
        // are wiped once they have been parsed, whether or not the XML was accepted. This has to
        // stay after addSubtree, which reads the same buffer.
        kov_wipe_string(agentUi.GetBuffer());
        if (cfg)
            cfg->WipeAgentUiText();
    }
    // Unlike the agent-ui text, this one is not wiped after use.
    CString agentConfig = cfg ? cfg->GetAgentConfigText() : CString();
    if (!agentConfig.IsEmpty()) {
        std::string error;
        if (addSubtree("agent-config", agentConfig.c_str(), error) != SubtreeResult::added)
            KOV_ERROR("Invalid agent-config XML. Error: %s\n", error.c_str());
    }
    set(root, "lmx-log", yes_no(m_portalNotices.LmxLog()));
}

// ---- Elements that several kinds share ------------------------------------

const char* CKovMSService::NetworkTypeText() {
    // On-demand mode answers external before any detection result is looked at, so an on-demand
    // client inside the internal network is still reported as external.
    if (IsOnDemand() || IsExternalNetwork())
        return "external";
    if (IsInternalNetwork())
        return "internal";
    // Reached when neither test holds, so the agent must expect a third value besides internal and
    // external.
    return "unknown";
}

// Gives the "manual" value for the gateway credential and SAML replies. It is yes for a manual
// gateway choice, for a user just logged in from pre-logon with the VPN up, for a preserved
// tunnel, or in the RDP grace period. The tests short-circuit, so the RDP test is called only when
// the others have failed. AddChallengeElements uses a narrower rule with the first two cases only.
const char* CKovMSService::ManualRuleText() {
    bool manual = m_gatewayChoice.ManualState() == 1 || (IsUserJustLoginInPrelogon() && IsVPNConnected()) ||
                  IsInPreserveTunnel() || IsInRDPGracePeriod(true);
    KOV_DEBUG(manual ? "Added manual=yes to response to KovQvA.\n" : "Added manual=no to response to KovQvA.\n");
    return yes_no(manual);
}

// Shared by the portal and gateway prompts. The caller picks which expired flag applies, but the
// failure record is fetched without saying which of the two it is for.
void CKovMSService::AddChangePasswordElements(kov_obj* root, bool passwordExpired) {
    if (passwordExpired)
        set(root, "auth-failed-password-expired", "true");
    KovCredentialStore::PasswordChangeFailure failure = m_credentials.TakeChangePasswordFailure();
    if (failure.failed) {
        set(root, "auth-failed-change-password-failed", "true");
        set(root, "change-password-err-code", failure.code.c_str());
        set(root, "change-password-err-msg", failure.message.c_str());
    }
}

// ---- One function per group of kinds ------------------------------------------

void CKovMSService::AddStatusElements(kov_obj* root, const CString& gatewayStatus, const AddSubtreeFn& addSubtree) {
    // An empty status means there is no list to send. A list that does not parse is logged, and
    // the remaining status elements are still added.
    if (!gatewayStatus.IsEmpty()) {
        std::string error;
        if (addSubtree("gateway-list", gatewayStatus.c_str(), error) != SubtreeResult::added)
            KOV_ERROR("Invalid gateway status XML. Error: %s\n", error.c_str());
    }
    // The report is sent only after a change, which keeps the frequent case of an unchanged report
    // out of the status reply.
    if (m_hipCollect && m_hipCollect->m_bReportChanged.load()) {
        CString report;
        m_hipCollect->GetHipReport(report);
        std::string text = report.c_str();
        // Cuts the first custom-checks section out of the copy sent to the agent; the collector's
        // report is not altered. For "<r><custom-checks>x</custom-checks></r>" open is 3 and close
        // is 19, so the text kept is "<r>" plus everything from 35 on, giving "<r></r>". The
        // closing tag is searched from the opening one, so a stray earlier one cannot match.
        // Without a closing tag, or with the section at position 0, the text stays whole.
        size_t open = text.find("<custom-checks>");
        size_t close = open == std::string::npos ? std::string::npos : text.find("</custom-checks>", open);
        if (open != std::string::npos && open > 0 && close != std::string::npos)
            text = text.substr(0, open) + text.substr(close + std::strlen("</custom-checks>"));
        if (!text.empty()) {
            KOV_DEBUG("Hip report changed. Include it in status message to client.\n");
            std::string error;
            switch (addSubtree("hip-report", text.c_str(), error)) {
            case SubtreeResult::added:
                // Cleared only once the report is in the reply. After either failure below the
                // flag stays set, so the next status reply tries again.
                m_hipCollect->m_bReportChanged = false;
                break;
            case SubtreeResult::noRoot:
                KOV_ERROR("root_obj is NULL.\n");
                break;
            case SubtreeResult::invalid:
                KOV_ERROR("Invalid hip report XML. %s Error: %s\n", "", error.c_str());
                break;
            }
        }
    }
    // A negative value means there is no type to report and omits the element; 0 is a real value
    // and is sent.
    int mobile = GetMobileNetworkType();
    if (mobile >= 0)
        set_number(root, "mobile-network-type", "%d", mobile);
    set(root, "lmx-log", yes_no(m_portalNotices.LmxLog()));
    // The gateway being logged in to, while a tunnel is being set up.
    if (CString gateway = GetConnectingGateway(); !gateway.IsEmpty())
        set(root, "connecting-gateway", gateway);
    if (m_portalNotices.TakeUpgradeBlocked())
        set(root, "upgrade-state", "upgrade blocked");
}

void CKovMSService::AddPortalCredentialElements(kov_obj* root) {
    const KovAuthPrompt& prompt = m_signIn.PortalPrompt();
    // Decides more than its own element: the certificate user name is filled in only with
    // autosubmit and is otherwise sent empty. The gateway credential reply differs, as it sends
    // its certificate user in both cases.
    const bool autosubmit = m_signIn.PortalAutosubmit();
    set(root, "authentication-message", prompt.authMessage);
    set(root, "autosubmit", yes_no(autosubmit));
    set(root, "cc-username", autosubmit ? m_signIn.PortalCertificateUser() : CString());
    set(root, "auth-failed-password-empty", true_false(prompt.passwordEmpty));
    set(root, "username-label", prompt.usernameLabel);
    set(root, "password-label", prompt.passwordLabel);
    set(root, "auth-api", yes_no(prompt.authApi));
    AddChangePasswordElements(root, m_credentials.PortalPasswordExpired());
}

void CKovMSService::AddChallengeElements(kov_obj* root) {
    set(root, "respmsg", m_signIn.ChallengeMessage());
    // A preserved tunnel or the RDP grace period does not count as manual here, unlike in
    // ManualRuleText. The gateway element is added only in the manual case.
    if (m_gatewayChoice.ManualState() == 1 || (IsUserJustLoginInPrelogon() && IsVPNConnected())) {
        set(root, "manual", "yes");
        const CString manualGateway = m_gatewayChoice.ManualGateway();
        set(root, "gateway", manualGateway);
        KOV_DEBUG("Added manual=yes to response to KovQvA for manual gateway %s.\n", manualGateway.c_str());
    } else {
        set(root, "manual", "no");
        KOV_DEBUG("Added manual=no to response to KovQvA.\n");
    }
}

void CKovMSService::AddRefreshConfigurationElements(kov_obj* root, const AddSubtreeFn& addSubtree) {
    // Raised for the whole fetch, so that a settings reply built in the meantime reports the
    // configuration as "tbd".
    m_portalNotices.SetRefreshInProgress(true);
    int changed = getPortalConfigAndRediscoverIfChanged();
    // Must be lowered before AddHipElements runs below, because that method reads the flag and
    // would add "tbd" to a reply that already says yes.
    m_portalNotices.SetRefreshInProgress(false);
    // Zero and negative results are answered alike with "no", so the agent cannot tell a failed
    // refresh from an unchanged configuration by this element.
    if (changed <= 0) {
        set(root, "portal-config-changed", "no");
        return;
    }
    set(root, "portal-config-changed", "yes");
    AddHipElements(root, addSubtree);
}

// The gateway may be null. In that case auth-api is no, and manual-select-gateway-ip falls back to
// the manually chosen gateway; the other elements come from the sign-in state and not from the
// gateway object.
void CKovMSService::AddGatewayCredentialElements(kov_obj* root, CKovGateway* gateway) {
    const CString promptGateway = m_signIn.PromptGateway();
    // The gateway_cert element is present only when a certificate was asked for, and it names the
    // same gateway as the gateway element that follows.
    if (m_signIn.TakeGatewayCertificateAsk())
        set(root, "gateway_cert", promptGateway);
    set(root, "gateway", promptGateway);
    set(root, "network-type", NetworkTypeText());
    const KovAuthPrompt& prompt = m_signIn.GatewayPrompt();
    set(root, "authentication-message", prompt.authMessage);
    set(root, "auth-api", yes_no(gateway && gateway->m_bAuthApi));
    set(root, "manual", ManualRuleText());
    set(root, "autosubmit", yes_no(m_signIn.GatewayAutosubmit()));
    set(root, "cc-username", m_signIn.GatewayCertificateUser());
    set(root, "auth-failed-password-empty", true_false(prompt.passwordEmpty));
    set(root, "gateway-otp-prompt", true_false(prompt.otpPrompt));
    set(root, "username-label", prompt.usernameLabel);
    set(root, "password-label", prompt.passwordLabel);
    AddChangePasswordElements(root, m_credentials.GatewayPasswordExpired());
    set(root, "manual-select-gateway-ip", gateway ? CString(gateway->GetHost()) : m_gatewayChoice.ManualGateway());
}

// Sends one absolute expiry time, as decimal text. "0" means that neither a preserved tunnel nor a
// grace period applies.
void CKovMSService::AddRenameGracePeriodElements(kov_obj* root) {
    char text[32] = "0";
    int64_t switchTime = GetLastUserSwitchTime();
    // The preserved tunnel wins over the grace period when both hold. A start of 1700000000 with a
    // timeout of 1200 gives "1700001200".
    if (IsInPreserveTunnel()) {
        const int64_t start = m_userSwitch.PreservedTunnelStart();
        const int timeout = m_portalNotices.PreserveTunnelTimeout();
        KOV_DEBUG("PreserveTunnelStartTime %" PRId64 ", PreserveTunnelTimeout %d\n", start, timeout);
        kov_snprintf(text, sizeof text, "%" PRId64, start + static_cast<int64_t>(timeout));
    } else if (const int grace = m_userSwitch.GracePeriod(); grace > 0 && switchTime > 0) {
        kov_snprintf(text, sizeof text, "%" PRIu64, static_cast<uint64_t>(switchTime + grace));
    }
    set(root, "user_switch_rename_expire_time_t", text);
}

void CKovMSService::AddSamlElements(kov_obj* root, int kind, CKovGateway* gateway) {
    // A null gateway selects the portal's own SAML state. The same test later decides the
    // gateway-only elements and the saml-prelogin-portal value, so the three always agree.
    const KovSamlState& saml = gateway ? gateway->m_saml : m_signIn.PortalSaml();
    // A logout reply carries these three elements and nothing of the login request.
    if (kind == KOV_SERVER_SAML_LOGOUT) {
        set(root, "saml-logout-status", saml.logoutStatus);
        set(root, "saml-logout-method", saml.logoutMethod);
        set(root, "saml-logout", saml.logout);
        return;
    }
    // These elements describe the gateway, so a portal login leaves them out. A gateway whose host
    // is an empty string is reported by the manually chosen name instead.
    if (gateway) {
        set(root, "gateway", m_signIn.PromptGateway());
        set(root, "network-type", NetworkTypeText());
        set(root, "manual-select-gateway-ip",
            !gateway->GetHost()[0] ? m_gatewayChoice.ManualGateway() : CString(gateway->GetHost()));
        set(root, "manual", ManualRuleText());
    }
    set_number(root, "saml-auth-status", "%d", saml.authStatus);
    set(root, "saml-auth-method", saml.authMethod);
    set(root, "saml-request", saml.request);
    set(root, "prelogin-cookie", saml.preloginCookie);
    set(root, "saml-prelogin-portal", gateway ? "no" : "yes");
    set(root, "saml-chrome-sso-support", saml.chromeSsoSupport);
    set(root, "cas-auth", saml.casAuth);
    // The default browser is omitted when unset, while the neighbouring elements are sent even
    // when empty.
    if (!saml.defaultBrowser.IsEmpty())
        set(root, "saml-default-browser", saml.defaultBrowser);
    set(root, "saml-request-id", saml.requestId);
}

// Works on a copy of the failure and adds just the parts that are known, so a reply can hold from
// none to three of these elements.
void CKovMSService::AddGatewayFailedElements(kov_obj* root) {
    const KovConnectNotes::GatewayFailure failure = m_connectNotes.TakeGatewayFailure();
    if (!failure.name.IsEmpty())
        set(root, "GatewayName", failure.name);
    if (!failure.type.IsEmpty())
        set(root, "GatewayType", failure.type);
    if (!failure.error.IsEmpty())
        set(root, "GatewayError", failure.error);
}

// Serves both reports and diagnostic runs. They have separate status values and element names but
// share one progress number and one error text.
void CKovMSService::AddProgressElements(kov_obj* root, int kind) {
    bool report = kind == KOV_SERVER_REPORT_ISSUE;
    int status = report ? m_diag.status.ReportStatus() : m_diag.status.Status();
    char progress[8];
    kov_snprintf(progress, sizeof progress, "%d", m_diag.status.Progress());
    set_number(root, report ? "report-status" : "diag-status", "%d", status);
    set(root, report ? "report-progress" : "diag-progress", progress);
    // ProcessServerReportIssue turns a report that did not succeed into -1, including one that
    // found nothing to send, so error-message may hold either the upload failure or the "No issues
    // found" text.
    if (status == -1)
        set(root, "error-message", m_diag.status.Error());
}

void CKovMSService::AddDemElements(kov_obj* root, int kind) {
    // The install, upgrade and uninstall kinds finish inside the switch. Any other kind falls
    // through to the on/off part below, so a new kind added to the dispatch lands there unless it
    // gets its own case.
    switch (kind) {
    // The message is empty unless administrator policy did the install. The sentence on how to
    // disable is appended only when the install mode is not the admin-controlled one.
    case KOV_SERVER_DEM_INSTALL_COMPLETED:
        set(root, "dem-agent-msg", !m_periphery.m_bDemInstalledByPolicy ? ""
                                   : (m_periphery.m_strDemInstallMode == kDemAdminControl
                                          ? kDemInstalled
                                          : CString(kDemInstalled) + " To disable, select Settings -> Troubleshooting."));
        set(root, "dem-agent-version", m_periphery.m_strDemVersion);
        KOV_INFO("DEM Agent: Dem agent install completed\n");
        LogEventInfo("Installed the user experience management agent (%s).\n", m_periphery.m_strDemVersion.c_str());
        return;
    case KOV_SERVER_DEM_UPGRADE:
        set(root, "dem-agent-version", m_periphery.m_strDemVersion);
        KOV_INFO("DEM Agent: upgrade. new version:%s\n", m_periphery.m_strDemVersion.c_str());
        return;
    case KOV_SERVER_DEM_UNINSTALL:
        set(root, "dem-agent-msg", m_periphery.m_bDemInstalledByPolicy ? kDemUninstalled : "");
        set(root, "dem-agent-version", m_periphery.m_strDemVersion);
        KOV_INFO("DEM Agent: Dem agent uninstall completed\n");
        LogEventInfo("Uninstalled the user experience management agent (%s).\n", m_periphery.m_strDemVersion.c_str());
        return;
    default:
        break;
    }
    // Enable, disable, admin disable.
    set(root, "dem-on-off-time", m_periphery.m_strDemOnOffTime);
    // Whether the administrator is in control is taken from the install mode, not from the message
    // kind.
    const bool admin = m_periphery.m_strDemInstallMode == kDemAdminControl;
    // For the disable kinds the stored status is the message's own name; enabling replaces it
    // below with one of two fixed words that depend on the install mode.
    const char* value = kov_server_msg_name(kind);
    const char* element = admin ? "yes" : "no";
    if (kind == KOV_SERVER_DEM_ENABLE) {
        value = admin ? "dem-portal-admin-enabled" : "dem-enable";
        KOV_INFO(admin ? "DEM Agent: Dem agent enabled by admin\n" : "DEM Agent: Dem agent enabled by user\n");
    } else {
        KOV_INFO(kind == KOV_SERVER_DEM_ADMIN_DISABLE ? "DEM Agent: Dem agent disabled by admin\n"
                                                      : "DEM Agent: Dem agent disabled by user\n");
    }
    // The registry write may fail without costing the agent its reply: the error is logged and the
    // last element is still added.
    try {
        CKovRegKey key("KovQvS", 1);
        key.SetRegValue("dem-on-off-status", value);
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot write dem-on-off-status, error 0x%X: %s\n", error.code(), error.what());
    }
    set(root, "dem-portal-admin-enabled", element);
}

// ---- The dispatch by kind --------------------------------------------------------

void CKovMSService::AddKindElements(kov_obj* root, int kind, CKovGateway* gateway, const CString& gatewayStatus,
                                    const AddSubtreeFn& addSubtree) {
    // Chooses the one group of elements that belongs to the kind. A kind without a case adds
    // nothing, which leaves its reply with the common elements alone.
    switch (kind) {
    case KOV_SERVER_STATUS:
        AddStatusElements(root, gatewayStatus, addSubtree);
        break;
    case KOV_SERVER_PORTAL:
        // The address is added only at portal status 7 and with a gateway at hand; in other states
        // the portal reply gets nothing extra here.
        if (m_portal.Status() == 7 && gateway)
            set(root, "gateway-address", gateway->GetHost());
        break;
    case KOV_SERVER_USER_CREDENTIAL:
        AddPortalCredentialElements(root);
        break;
    case KOV_SERVER_HIP:
        AddHipElements(root, addSubtree);
        break;
    case KOV_SERVER_CHALLENGE:
        AddChallengeElements(root);
        break;
    // The version here is the one offered as an upgrade, whereas the element of the same name in
    // the HIP reply comes from the configuration.
    case KOV_SERVER_CHECKUPDATE:
        set(root, "version", m_portalNotices.UpgradeVersion());
        break;
    case KOV_SERVER_REFRESH_CONFIGURATION:
        AddRefreshConfigurationElements(root, addSubtree);
        break;
    case KOV_SERVER_INVALID_GATEWAY_CREDENTIAL:
        AddGatewayCredentialElements(root, gateway);
        break;
    case KOV_SERVER_PORTAL_CERTIFICATE_VERIFICATION:
        AddServerCertErrorsToResponse(root);
        break;
    case KOV_SERVER_SWITCH_ON_RENAME_GRACE_PERIOD:
        AddRenameGracePeriodElements(root);
        break;
    case KOV_SERVER_LOCK_DOWN_NOTIFICATION:
        AddLockdownNotificationToResponse(root);
        break;
    case KOV_SERVER_MFA_NOTIFICATION:
        AddMFANotificationToResponse(root);
        break;
    case KOV_SERVER_SAML_PRE_LOGIN:
    case KOV_SERVER_SAML_LOGOUT:
        AddSamlElements(root, kind, gateway);
        break;
    case KOV_SERVER_IMPORT_CERTIFICATE:
        set(root, "status", m_certificates.ImportStatus());
        break;
    case KOV_SERVER_GATEWAY_FAILED:
        AddGatewayFailedElements(root);
        break;
    case KOV_SERVER_CHANGE_PASSWORD_RESULT:
        set(root, "change-password-status", GetChangePasswordStatus());
        break;
    case KOV_SERVER_FIPS_INITIALIZATION_STATUS:
        set(root, "kov-fips-initialization-status", IsFipsCcActive() ? "successful" : "failed");
        break;
    case KOV_SERVER_REPORT_ISSUE:
    case KOV_SERVER_DIAGNOSTIC_RESULT:
        AddProgressElements(root, kind);
        break;
    case KOV_SERVER_DEM_INSTALL_COMPLETED:
    case KOV_SERVER_DEM_UPGRADE:
    case KOV_SERVER_DEM_UNINSTALL:
    case KOV_SERVER_DEM_ENABLE:
    case KOV_SERVER_DEM_DISABLE:
    case KOV_SERVER_DEM_ADMIN_DISABLE:
        AddDemElements(root, kind);
        break;
    // The one kind that adds no element but acts on the service: it signals the threads to quit.
    case KOV_SERVER_FORCE_PORTAL:
        KOV_DEBUG("Set threads quit event for force portal message.\n");
        SetThreadsQuitEvent();
        break;
    default:
        break;
    }
}
