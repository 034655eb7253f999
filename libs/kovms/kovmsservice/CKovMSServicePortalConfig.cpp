// Access to the portal configuration's attributes (falling back to the
// agent settings) and the pre-logon values.
#include <cstdlib>

#include "CAgentRegConf.h"
#include "CKovMSService.h"
#include "CKovPortalCfg.h"
#include "CKovRegKey.h"
#include "kov_log.h"
#include "kovplatform/platform_error.h"

namespace {

// The agent setting's effective value, or null.
const char* agent_setting(CAgentRegConf* conf, const char* name) {
    // Gives null both without agent settings and when GetValue finds nothing, so callers test a
    // single pointer.
    return conf ? conf->GetValue(conf->GetIndex(name)) : nullptr;
}

}  // namespace

// Asks the portal configuration first, then the agent settings, then takes the default. A value
// that is present but empty counts as found and hides the later sources.
CString CKovMSService::GetConfigAttrValue(const char* name, const char* defaultValue) {
    if (!m_portalCfg) {
        KOV_INFO("Portal config does not exist, try registry/plist\n");
    } else if (const char* value = m_portalCfg->GetAttrValueInternal(name)) {
        return CString(value);
    } else {
        KOV_DUMP("Failed to get %s from config, try local\n", name ? name : "");
    }
    if (const char* value = agent_setting(m_agentRegConf, name))
        return CString(value);
    return CString(defaultValue ? defaultValue : "");
}

// The default applies only when neither source has the attribute. Any value found decides the
// result, so an empty one gives false even if the default is true.
bool CKovMSService::GetConfigAttrValueBool(const char* name, bool defaultValue) {
    const char* value = m_portalCfg ? m_portalCfg->GetAttrValueInternal(name) : nullptr;
    if (!value)
        value = agent_setting(m_agentRegConf, name);
    return value ? CString(value) == "yes" : defaultValue;
}

int CKovMSService::GetConfigAttrValueInteger(const char* name, int defaultValue) {
    if (!m_portalCfg) {
        KOV_INFO("Portal config does not exist, try registry/plist\n");
    } else if (const char* value = m_portalCfg->GetAttrValueInternal(name)) {
        return atoi(value);
    } else {
        KOV_DEBUG("Failed to get %s from config, try local\n", name ? name : "");
    }
    const char* value = agent_setting(m_agentRegConf, name);
    // An empty agent setting counts as unset, because atoi would turn it into 0. With a default of
    // 5, "30" gives 30 and "" gives 5.
    return value && value[0] ? atoi(value) : defaultValue;
}

int CKovMSService::GetPolicyForClient() {
    KOV_DEBUG("CKovMSService::GetPolicyForClient: no client policy is applied yet\n");
    return 0;
}

int CKovMSService::CheckPrelogon() {
    char portal[256] = {};
    char prelogon[256] = {};
    // A PlatformError ends the reading but not the function. The buffers start zeroed, so a value
    // not reached by then is stored as an empty string.
    try {
        CKovRegKey setup("KovSetup", 1);
        // A failed read counts as an empty value, whatever the call left in the buffer.
        if (setup.GetRegValue("Portal", portal, sizeof portal) != 0)
            portal[0] = '\0';
        if (setup.GetRegValue("Prelogon", prelogon, sizeof prelogon) != 0)
            prelogon[0] = '\0';
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot read the pre-logon values, error 0x%X: %s\n", error.code(), error.what());
    }
    m_strPrelogonPortal = portal;
    m_strPrelogonValue = prelogon;
    KOV_DEBUG("CheckPrelogon: Portal is %s, PrelogonEnabled is %s\n", portal, prelogon);
    return 0;
}
