#include "config/kov_configuration.h"

#include <utility>

#include "CAgentRegConf.h"
#include "config/CKovPortalCfg.h"
#include "config/kov_portal_config_attributes.h"

KovConfiguration::KovConfiguration() = default;

KovConfiguration::~KovConfiguration() = default;

void KovConfiguration::SetAgentSettings(std::unique_ptr<CAgentRegConf> settings) {
    agentSettings_ = settings.get();
    ownedSettings_ = std::move(settings);
}

std::shared_ptr<CKovPortalCfg> KovConfiguration::Snapshot() const {
    std::lock_guard lock(lock_);
    return cfg_;
}

void KovConfiguration::Install(std::shared_ptr<CKovPortalCfg> cfg) {
    std::shared_ptr<CKovPortalCfg> old;
    {
        std::lock_guard lock(lock_);
        if (cfg == cfg_)
            return;
        old = std::move(cfg_);
        cfg_ = std::move(cfg);
    }
    // The old configuration goes here, outside the lock, unless a reader
    // still holds it.
}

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
