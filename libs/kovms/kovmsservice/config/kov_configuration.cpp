/*
 * Thin access to the portal object's configuration and the agent settings: each one-attribute read
 * builds a fresh attributes object on a new snapshot, so two reads in a row may see different
 * configurations. Code that needs values which belong together takes Attributes() once and reads
 * from that.
 */
#include "config/kov_configuration.h"

#include <utility>

#include "CAgentRegConf.h"
#include "config/CKovPortalCfg.h"
#include "config/kov_portal_config_attributes.h"
#include "kov_portal.h"

KovConfiguration::KovConfiguration(KovPortal& portal) : portal_(portal) {}

KovConfiguration::~KovConfiguration() = default;

void KovConfiguration::SetAgentSettings(std::unique_ptr<CAgentRegConf> settings) {
    // The raw pointer must be taken before the move, which leaves settings null. Readers are
    // switched to the new object before the assignment below deletes the old.
    agentSettings_ = settings.get();
    ownedSettings_ = std::move(settings);
}

std::shared_ptr<CKovPortalCfg> KovConfiguration::Snapshot() const { return portal_.Config(); }

void KovConfiguration::Install(std::shared_ptr<CKovPortalCfg> cfg) { portal_.SetConfig(std::move(cfg)); }

KovPortalConfigAttributes KovConfiguration::Attributes() const {
    return KovPortalConfigAttributes(Snapshot(), AgentSettings());
}

CString KovConfiguration::Text(const char* name, const char* defaultValue) const {
    return Attributes().Text(name, defaultValue);
}

bool KovConfiguration::Flag(const char* name, bool defaultValue) const {
    return Attributes().Flag(name, defaultValue);
}

int KovConfiguration::Number(const char* name, int defaultValue) const {
    return Attributes().Number(name, defaultValue);
}
