#pragma once
// The values of the portal configuration's attributes, each falling back to
// the agent settings (and their defaults) when the configuration is absent
// or does not name it; VPN events and the agent settings' update from the
// configuration. Works on one snapshot of the configuration.
#include <memory>

#include "CKovPortalCfgVpnEvent.h"
#include "CString.h"

class CAgentRegConf;
class CKovPortalCfg;
struct AgentRegConfEntry;

class KovPortalConfigAttributes {
public:
    // Either may be null.
    KovPortalConfigAttributes(std::shared_ptr<CKovPortalCfg> cfg, CAgentRegConf* agentSettings);

    CString Text(const char* name, const char* defaultValue) const;
    // "yes" is true.
    bool Flag(const char* name, bool defaultValue) const;
    // Read as atoi reads it; a value beyond an int's range is the nearest
    // bound.
    int Number(const char* name, int defaultValue) const;
    // The named VPN event: the configuration's when the "KovQvS" setting
    // "EnableParsingPortalCfgVpnEvent" is 1 and it defines one, else the
    // agent settings'.
    CKovPortalCfgVpnEvent VpnEvent(const char* name) const;
    // rows: exactly 15, names filled by the caller; each gets the
    // configuration's value (else the agent settings' default), and the
    // agent settings store them.
    void UpdateAgentSettings(AgentRegConfEntry* rows) const;

private:
    std::shared_ptr<CKovPortalCfg> cfg_;
    CAgentRegConf* agentSettings_;
};
