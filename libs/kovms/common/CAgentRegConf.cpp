/*
 * Serves the agent's settings from a fixed table of names and defaults, overlaid with values read
 * from the registry. LoadFromRegistry builds a complete new value array and swaps it in under a
 * lock; readers take a shared pointer to the current array and work on it without the lock. The
 * position in the table ties a name, its default and its stored value together. SaveToRegistry
 * writes only to the registry, so saved values become visible here after the next load.
 */
#include "CAgentRegConf.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "CKovRegKey.h"
#include "kov_log.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"

namespace {

// One known setting; the default is text even where the setting is a number or a yes/no choice.
struct Row {
    const char* name;
    const char* defaultValue;
};

// A row's index is also its slot in the value array. AGENT_REG_CONF_ROWS must match the number of
// rows: one row too many does not compile, while a missing one would leave a null name that
// GetIndex hands to strcmp. Names with a backslash are the per-event parameters that
// getVpnEventParamFromList puts together.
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

// Starts with a zeroed array, so every setting reads as its default until the first load.
CAgentRegConf::CAgentRegConf(CKovMSService* /*owner*/, bool /*secondScope*/)
    : m_nCount(AGENT_REG_CONF_ROWS), m_values(std::make_shared<const Values>()) {}

CAgentRegConf::~CAgentRegConf() = default;

// The lock covers just the pointer copy. The returned reference keeps that array alive even if a
// load replaces it meanwhile.
std::shared_ptr<const CAgentRegConf::Values> CAgentRegConf::Snapshot() const {
    std::lock_guard lock(m_valuesLock);
    return m_values;
}

// Linear, case-sensitive search; -1 for null or an unknown name. Only the requested name is cut to
// AGENT_REG_CONF_NAME_COMPARED characters, so a table name longer than that could never match.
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

// Fills the buffer, which must hold AGENT_REG_CONF_VALUE_SIZE bytes, and returns the value, or
// null with the buffer untouched for an unknown name. The returned pointer differs by case: with
// nothing stored for portal-timeout the buffer receives "30" and the result points to the table's
// own "30", while a stored "45" returns the buffer itself.
const char* CAgentRegConf::GetValue(const char* name, char* buffer) const {
    if (!buffer)
        return nullptr;
    int index = GetIndex(name);
    if (index < 0)
        return nullptr;
    std::shared_ptr<const Values> values = Snapshot();
    const char* stored = (*values)[static_cast<size_t>(index)].data();
    // An empty slot means not set, so a setting stored as empty text also reads as its default.
    if (!stored[0]) {
        kov_strlcpy(buffer, kRows[index].defaultValue, AGENT_REG_CONF_VALUE_SIZE);
        return kRows[index].defaultValue;
    }
    kov_strlcpy(buffer, stored, AGENT_REG_CONF_VALUE_SIZE);
    return buffer;
}

const char* CAgentRegConf::GetDefaultValue(const char* name) const {
    int index = GetIndex(name);
    return index < 0 ? nullptr : kRows[index].defaultValue;
}

// Reads each table row into a fresh array and returns how many had a non-empty value. A row that
// cannot be read is cleared and falls back to its default without stopping the others.
int CAgentRegConf::LoadFromRegistry() {
    auto values = std::make_shared<Values>();
    CKovRegKey key("Settings", 1);
    int found = 0;
    for (int i = 0; i < m_nCount; ++i) {
        auto& slot = (*values)[static_cast<size_t>(i)];
        try {
            // A failed read may have left something in the slot, so it is wiped to keep the rule
            // that empty means default.
            if (key.GetRegValue(kRows[i].name, slot.data(), static_cast<int>(slot.size())) != 0)
                slot.fill('\0');
        } catch (const kovplatform::PlatformError& error) {
            KOV_ERROR("Cannot read setting %s, error 0x%X: %s\n", kRows[i].name, error.code(), error.what());
            slot.fill('\0');
        }
        if (slot[0])
            ++found;
    }
    // Declared before the lock, so it is destroyed after it: following the swap it holds the old
    // array, whose release then happens outside the lock.
    std::shared_ptr<const Values> ready = std::move(values);
    std::lock_guard lock(m_valuesLock);
    m_values.swap(ready);
    return found;
}

// Writes the given rows and returns 0, or -1 when there are none. Names are not checked against
// the table, so a row unknown to GetIndex is written as well.
int CAgentRegConf::SaveToRegistry(const AgentRegConfEntry* rows, int count) {
    if (!rows || count <= 0)
        return -1;
    CKovRegKey key("Settings", 1);
    for (int i = 0; i < count; ++i) {
        char name[AGENT_REG_CONF_NAME_SIZE];
        char value[AGENT_REG_CONF_VALUE_SIZE];
        // Works on bounded copies: a name or value longer than its buffer is written cut.
        kov_strlcpy(name, rows[i].name, sizeof name);
        if (!name[0])
            continue;  // a row the caller left unnamed
        kov_strlcpy(value, rows[i].valueToWrite, sizeof value);
        key.SetRegValue(name, value);
    }
    return 0;
}

// Gathers the parameters of one VPN event from its table rows. A null or unknown event name is
// logged and gives an event with only its name filled in.
CKovPortalCfgVpnEvent CAgentRegConf::getVpnEventParamFromList(const char* name) const {
    CKovPortalCfgVpnEvent event;
    if (!name) {
        KOV_ERROR("Invalid vpn event name NULL\n");
        event.m_strName = "invalid-vpn-event-name";
        return event;
    }
    event.m_strName = name;
    if (std::strcmp(name, "pre-vpn-connect") != 0 && std::strcmp(name, "post-vpn-connect") != 0 &&
        std::strcmp(name, "pre-vpn-disconnect") != 0) {
        KOV_ERROR("Invalid event name %s\n", name);
        return event;
    }
    // Looks up a row such as pre-vpn-connect\command and turns a missing row into empty text, so
    // the results can go straight to strcmp and atoi.
    auto value = [this, name](const char* parameter, char* buffer) -> const char* {
        std::string row = std::string(name) + "\\" + parameter;
        const char* found = GetValue(row.c_str(), buffer);
        return found ? found : "";
    };
    // All lookups share this buffer, so each result has to be used up in its own statement before
    // the next call overwrites it.
    char buffer[AGENT_REG_CONF_VALUE_SIZE];
    event.m_strCommand = value("command", buffer);
    // Only the exact text "admin" selects the admin context; an unset or different value gives 0.
    event.m_nAdminContext = std::strcmp(value("context", buffer), "admin") == 0 ? 1 : 0;
    // Empty text converts to 0. This is also the result for post-vpn-connect, which has no timeout
    // row in the table.
    event.m_nTimeout = atoi(value("timeout", buffer));
    event.m_strFile = value("file", buffer);
    event.m_strChecksum = value("checksum", buffer);
    event.m_strErrorMsg = value("error-msg", buffer);
    // The command alone decides whether the event counts as defined; a file or checksum without
    // one does not.
    event.m_bDefined = !event.m_strCommand.IsEmpty();
    return event;
}
