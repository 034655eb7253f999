// The run's side of taking a configuration in: the text parsed and read
// here, the typed reading handed to the service, which applies it in one
// call.
#include <memory>

#include "config/CKovPortalCfg.h"
#include "config/kov_configuration.h"
#include "portal/kov_portal_config_reading.h"
#include "portal/kov_portal_policy_reading.h"
#include "portal/kov_portal_run.h"
#include "portal/kov_portal_stage.h"
#include "tunnel/CControlManager.h"
#include "kov_log.h"
#include "kov_os_types.h"
#include "kov_portal_notices.h"
#include "kov_log_text.h"
#include "kov_service_mode.h"

namespace {

// Whether this client has the multi-factor notices: client OS "Windows" or
// OS type 16.
bool mfa_notices_supported() {
    CControlManager* manager = g_controlManager;
    return manager && (manager->IsClientOsWindows() || manager->GetOsType() == KOV_OS_TYPE_MAC);
}

}  // namespace

bool KovPortalRun::TakeConfigText(const char* text) {
    if (!text)
        return false;
    auto cfg = std::make_shared<CKovPortalCfg>();
    cfg->SetPortalAddress(serviceHost_.PortalUserName().c_str());
    const int parsed = cfg->ParseConfig(text, sharedPortal_.RegionCode().c_str());
    stage_.configUnparsable = parsed < 0;
    if (parsed < 0) {
        KOV_ERROR("Failed to parse portal config: %s\n", kov_log_text(text).c_str());
        return false;
    }
    KovPortalConfigInputs inputs;
    inputs.agentSettings = configuration_.AgentSettings();
    inputs.inPrelogon = mode_.InPrelogon();
    inputs.mfaNoticesSupported = mfa_notices_supported();
    return serviceHost_.ApplyPortalConfig(cfg, text, kov_read_portal_config(cfg, parsed, inputs));
}

int KovPortalRun::TakePolicy() {
    KOV_DEBUG("enters GetPolicyForClient().\n");
    std::shared_ptr<CKovPortalCfg> cfg = sharedPortal_.Config();
    if (!cfg) {
        KOV_DEBUG("No portal config. Returns false.\n");
        return 0;
    }
    serviceHost_.ApplyPortalPolicy(
        *cfg, kov_read_portal_policy(cfg, configuration_.AgentSettings(), portalNotices_.ClientNeedsUpgrade()));
    return 1;
}
