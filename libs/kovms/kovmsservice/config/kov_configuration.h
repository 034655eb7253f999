#pragma once
// The portal configuration in use and the agent settings behind it. Each
// attribute's value is the configuration's, else the agent settings' (and
// their default). The configuration itself is the portal object's: the
// service installs a new one when the portal sends one; readers keep the
// snapshot they took for as long as they use it, and the old configuration
// goes with its last reader.
#include <atomic>
#include <memory>
#include <mutex>

#include "CKovPortalCfgVpnEvent.h"
#include "CString.h"

class CAgentRegConf;
class CKovPortalCfg;
class KovPortal;
class KovPortalConfigAttributes;

class KovConfiguration {
public:
    // portal: whose configuration is the one in use.
    explicit KovConfiguration(KovPortal& portal);
    ~KovConfiguration();
    KovConfiguration(const KovConfiguration&) = delete;
    KovConfiguration& operator=(const KovConfiguration&) = delete;

    // The configuration in use (null before the portal answered).
    std::shared_ptr<CKovPortalCfg> Snapshot() const;
    void Install(std::shared_ptr<CKovPortalCfg> cfg);
    // The agent settings (null until the service set them up). Setting
    // new ones deletes the old: the service does it only while no part runs.
    CAgentRegConf* AgentSettings() const { return agentSettings_.load(); }
    void SetAgentSettings(std::unique_ptr<CAgentRegConf> settings);

    // One attribute of the configuration in use ("yes" is true for Flag).
    CString Text(const char* name, const char* defaultValue) const;
    bool Flag(const char* name, bool defaultValue) const;
    int Number(const char* name, int defaultValue) const;
    // The attributes of the configuration in use, on one snapshot.
    KovPortalConfigAttributes Attributes() const;

private:
    KovPortal& portal_;
    std::atomic<CAgentRegConf*> agentSettings_{nullptr};
    std::unique_ptr<CAgentRegConf> ownedSettings_;
};
