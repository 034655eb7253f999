// The portal configuration's attribute values with the agent settings'
// fallback.
#include "config/kov_portal_config_attributes.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "CAgentRegConf.h"
#include "CKovRegKey.h"
#include "config/CKovPortalCfg.h"
#include "kov_log.h"
#include "kov_util.h"

namespace {

constexpr int kUpdateConfigRows = 15;

CString read_setting_text(const char* container, const char* name, size_t size) {
    return CString(CKovRegKey::ReadText(container, name, size).c_str());
}

// A number as atoi reads it (leading blanks, a sign, digits up to the
// first other character, 0 without digits), but one beyond an int's range
// is its nearest bound instead of whatever the overflow makes of it.
int saturated_number(const char* text) {
    // strtoll stops at its own bounds on overflow, so even a text of thirty digits ends at the
    // nearest int bound: "3000000000" gives 2147483647, "12abc" gives 12.
    const long long value = std::strtoll(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace

KovPortalConfigAttributes::KovPortalConfigAttributes(std::shared_ptr<CKovPortalCfg> cfg,
                                                     CAgentRegConf* agentSettings)
    : cfg_(std::move(cfg)), agentSettings_(agentSettings) {}

// Presence decides, not content: an attribute that the configuration holds as an empty text is
// returned empty and hides both the agent settings and defaultValue.
CString KovPortalConfigAttributes::Text(const char* name, const char* defaultValue) const {
    if (!cfg_) {
        KOV_INFO("Portal config does not exist, try registry/plist\n");
    } else if (const char* value = cfg_->GetAttrValueInternal(name)) {
        return CString(value);
    } else {
        KOV_DUMP("Failed to get %s from config, try local\n", name ? name : "");
    }
    char buffer[AGENT_REG_CONF_VALUE_SIZE];
    if (agentSettings_ && agentSettings_->GetValue(name, buffer))
        return CString(buffer);
    return CString(defaultValue ? defaultValue : "");
}

bool KovPortalConfigAttributes::Flag(const char* name, bool defaultValue) const {
    if (!cfg_) {
        KOV_DUMP("Portal config does not exist\n");
    } else if (const char* value = cfg_->GetAttrValueInternal(name)) {
        // The comparison is exact, so "YES", "true" or an empty text is false; defaultValue counts
        // only when neither source has the attribute.
        return std::strcmp(value, "yes") == 0;
    } else {
        KOV_DUMP("Failed to get %s from config, try local\n", name ? name : "");
    }
    char buffer[AGENT_REG_CONF_VALUE_SIZE];
    if (agentSettings_ && agentSettings_->GetValue(name, buffer))
        return std::strcmp(buffer, "yes") == 0;
    return defaultValue;
}

int KovPortalConfigAttributes::Number(const char* name, int defaultValue) const {
    if (!cfg_) {
        KOV_INFO("Portal config does not exist, try registry/plist\n");
    } else if (const char* value = cfg_->GetAttrValueInternal(name)) {
        return saturated_number(value);
    } else {
        KOV_DEBUG("Failed to get %s from config, try local\n", name ? name : "");
    }
    char buffer[AGENT_REG_CONF_VALUE_SIZE];
    // The test of buffer[0] lets an empty stored setting fall through to defaultValue; without it
    // the setting would read as 0.
    if (agentSettings_ && agentSettings_->GetValue(name, buffer) && buffer[0])
        return saturated_number(buffer);
    return defaultValue;
}

CKovPortalCfgVpnEvent KovPortalConfigAttributes::VpnEvent(const char* name) const {
    CKovPortalCfgVpnEvent event;
    if (!name) {
        event.m_strName = "invalid-event";
        KOV_ERROR("Invalid parameter for GetConfigAttrVpnEvent()\n");
        return event;
    }
    // Without a configuration the result carries only the name, and the agent settings are not
    // asked, unlike in Text(), Flag() and Number().
    if (!cfg_) {
        event.m_strName = name;
        KOV_INFO("Portal config does not exist for vpn event %s\n", name);
        return event;
    }
    // Read on each call, so a changed setting counts from the next call on. A missing setting
    // means not enabled.
    CString enabled = read_setting_text("KovQvS", "EnableParsingPortalCfgVpnEvent", 256);
    if (!enabled.IsEmpty() && atoi(enabled.c_str()) == 1) {
        KOV_DEBUG("Parsing portal config's vpn event is enabled\n");
        event = cfg_->GetVpnEvent(name);
        if (event.m_bDefined)
            return event;
        KOV_DEBUG("Failed to get %s from config, try local\n", name);
    } else {
        KOV_DEBUG("Parsing portal config's vpn event is not enabled\n");
    }
    if (!agentSettings_) {
        // Started afresh because event may hold the undefined result of GetVpnEvent() from above;
        // the caller gets just the name.
        event = CKovPortalCfgVpnEvent();
        event.m_strName = name;
        return event;
    }
    agentSettings_->LoadFromRegistry();
    return agentSettings_->getVpnEventParamFromList(name);
}

void KovPortalConfigAttributes::UpdateAgentSettings(AgentRegConfEntry* rows) const {
    if (!cfg_) {
        KOV_INFO("UpdateConfigAttrValue() Portal config does not exist, return without update\n");
        return;
    }
    if (!rows || !agentSettings_) {
        KOV_INFO("UpdateConfigAttrValue() Parameter error, return without update\n");
        return;
    }
    // The rows are built in a table of this method's own, value-initialized, so fields not filled
    // below are zero when it is saved. The caller's rows get only the value text back.
    auto table = std::make_unique<AgentRegConfEntry[]>(kUpdateConfigRows);
    for (int i = 0; i < kUpdateConfigRows; ++i) {
        AgentRegConfEntry& row = table[static_cast<size_t>(i)];
        // The name is cut to AGENT_REG_CONF_NAME_COMPARED characters plus the NUL, and the cut
        // name is the one looked up in both sources.
        kov_strlcpy(row.name, rows[i].name, AGENT_REG_CONF_NAME_COMPARED + 1);
        const char* value = cfg_->GetAttrValueInternal(row.name);
        // The fallback is the default and not the value stored now, so an attribute the portal no
        // longer sends returns to its default instead of keeping the portal's earlier value.
        if (!value)
            value = agentSettings_->GetDefaultValue(row.name);
        kov_strlcpy(row.valueToWrite, value ? value : "", sizeof row.valueToWrite);
        kov_strlcpy(rows[i].valueToWrite, row.valueToWrite, sizeof rows[i].valueToWrite);
    }
    agentSettings_->SaveToRegistry(table.get(), kUpdateConfigRows);
}
