#pragma once
// What the portal stage reads and writes: the settings its configuration
// intake takes over, the configuration's other values and what one connect
// keeps for the next (KovPortalStage). The
// service derives from KovPortalState, so the members keep their names
// there; the portal run works on it through its host (kov_portal_host.h).
#include "portal/kov_portal_config_values.h"
#include "portal/kov_portal_intake_settings.h"
#include "portal/kov_portal_stage.h"

struct KovPortalState : KovPortalIntakeSettings, KovPortalConfigValues {
    // Under the request lock.
    KovPortalStage m_portalStage;
};
