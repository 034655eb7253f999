#include "CAgentRegConf.h"

#include <cstring>

#include "CKovRegKey.h"
#include "kov_log.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"

namespace {

struct Row {
    const char* name;
    const char* defaultValue;
};

constexpr Row kRows[AGENT_REG_CONF_ROWS] = {
    {"connect-method", "user-logon"},
    {"refresh-config", "yes"},
    {"refresh-config-interval", "0"},
    {"use-sso", "yes"},
    {"use-sso-macos", "no"},
    {"use-sso-pin", "no"},
    {"client-upgrade", ""},
    {"rediscover-network", "yes"},
    {"resubmit-host-info", "yes"},
    {"agent-user-override", "with-comment"},
    {"agent-user-override-timeout", "0"},
    {"can-save-password", "yes"},
    {"enable-advanced-view", "yes"},
    {"max-agent-user-overrides", "0"},
    {"show-agent-icon", "yes"},
    {"can-change-portal", "yes"},
    {"can-prompt-user-credential", "yes"},
    {"can-continue-if-portal-cert-invalid", "yes"},
    {"authentication-message", ""},
    {"enable-hide-welcome-page", "yes"},
    {"collect-hip-data", "yes"},
    {"certificate-store-lookup", "user and machine"},
    {"retain-connection-smartcard-removal", "yes"},
    {"disable-allowed", "no"},
    {"pre-vpn-connect\\command", ""},
    {"pre-vpn-connect\\context", ""},
    {"pre-vpn-connect\\timeout", ""},
    {"pre-vpn-connect\\file", ""},
    {"pre-vpn-connect\\checksum", ""},
    {"pre-vpn-connect\\error-msg", ""},
    {"post-vpn-connect\\command", ""},
    {"post-vpn-connect\\context", ""},
    {"post-vpn-connect\\file", ""},
    {"post-vpn-connect\\checksum", ""},
    {"post-vpn-connect\\error-msg", ""},
    {"pre-vpn-disconnect\\command", ""},
    {"pre-vpn-disconnect\\context", ""},
    {"pre-vpn-disconnect\\timeout", ""},
    {"pre-vpn-disconnect\\file", ""},
    {"pre-vpn-disconnect\\checksum", ""},
    {"pre-vpn-disconnect\\error-msg", ""},
    {"save-gateway-password", "no"},
    {"logout-remove-sso", "yes"},
    {"restart-qva", "no"},
    {"fallback-ip-static-settings", "no"},
    {"enforce-dns", "yes"},
    {"wsc-autodetect", "no"},
    {"portal-timeout", "30"},
    {"ext-key-usage-oid-for-client-cert", ""},
    {"krb-auth-fail-fallback", ""},
    {"connect-timeout", "60"},
    {"receive-timeout", "30"},
    {"retry-timeout", "5"},
    {"proxy-multiple-autodetect", "no"},
    {"save-user-credentials", "-1"},
    {"portal-2fa", "no"},
    {"internal-gateway-2fa", "no"},
    {"auto-discovery-external-gateway-2fa", "no"},
    {"manual-only-gateway-2fa", "no"},
    {"max-internal-gateway-connection-attempts", ""},
    {"Prelogon", ""},
    {"enforce-tavro", "no"},
    {"enforcer-exception-list", ""},
    {"enforcer-exception-list-domain", ""},
    {"enforcer-exception-application", ""},
    {"traffic-blocking-notification-delay", "15"},
    {"captive-portal-exception-timeout", "0"},
    {"captive-portal-notification-delay", "0"},
    {"traffic-blocking-notification-msg", ""},
    {"captive-portal-detection-msg", ""},
    {"allow-traffic-blocking-notification-dismissal", "yes"},
    {"display-traffic-blocking-notification-msg", "yes"},
    {"display-captive-portal-detection-msg", "no"},
    {"mfa-enabled", "no"},
    {"mfa-trusted-host-list", ""},
    {"mfa-listening-port", "4501"},
    {"mfa-notification-msg", ""},
    {"ipv6-preferred", "yes"},
    {"show-system-tray-notifications", "yes"},
    {"change-password-message", ""},
    {"reserved-ipv4", ""},
    {"reserved-ipv6", ""},
    {"fips-cc-mode-enabled", "no"},
    {"enable-fips-cc-mode", "no"},
    {"init-panel", "yes"},
    {"use-proxy", "yes"},
    {"override-cc-username", "no"},
    {"default-browser", "no"},
    {"split-tunnel-option", "network-traffic"},
    {"qva-background", "no"},
    {"delayed-message-to-qva", "unknown"},
    {"translate-enter-key", "yes"},
    {"zoom-exclude-route-allow", "false"},
};

}  // namespace

CAgentRegConf::CAgentRegConf(CKovMSService* /*owner*/, bool /*secondScope*/)
    : m_nCount(AGENT_REG_CONF_ROWS) {}

CAgentRegConf::~CAgentRegConf() = default;

int CAgentRegConf::GetIndex(const char* name) const {
    if (!name)
        return -1;
    char cut[AGENT_REG_CONF_NAME_COMPARED + 1];
    kov_strlcpy(cut, name, sizeof cut);
    for (int i = 0; i < m_nCount; ++i)
        if (std::strcmp(kRows[i].name, cut) == 0)
            return i;
    return -1;
}

const char* CAgentRegConf::GetValue(int index) const {
    if (index < 0 || index >= m_nCount)
        return nullptr;
    const char* stored = m_values[index].data();
    return stored[0] ? stored : kRows[index].defaultValue;
}

const char* CAgentRegConf::GetValue(const char* name, char* buffer) const {
    if (!buffer)
        return nullptr;
    const char* value = GetValue(GetIndex(name));
    if (!value)
        return nullptr;
    kov_strlcpy(buffer, value, AGENT_REG_CONF_VALUE_SIZE);
    return value;
}

const char* CAgentRegConf::GetDefaultValue(const char* name) const {
    int index = GetIndex(name);
    return index < 0 ? nullptr : kRows[index].defaultValue;
}

int CAgentRegConf::LoadFromRegistry() {
    CKovRegKey key("Settings", 1);
    int found = 0;
    for (int i = 0; i < m_nCount; ++i) {
        auto& slot = m_values[i];
        slot.fill('\0');
        try {
            if (key.GetRegValue(kRows[i].name, slot.data(), static_cast<int>(slot.size())) != 0)
                slot[0] = '\0';
        } catch (const kovplatform::PlatformError& error) {
            KOV_ERROR("Cannot read setting %s, error 0x%X: %s\n", kRows[i].name, error.code(),
                      error.what());
            slot[0] = '\0';
        }
        if (slot[0])
            ++found;
    }
    return found;
}
