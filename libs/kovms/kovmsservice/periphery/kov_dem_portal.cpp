// DEM values taken from the portal's pre-login answer, and the cloud-log
// registrar address taken from a request.
#include "periphery/kov_dem_portal.h"

#include "tunnel/CControlManager.h"
#include "CKovRegKey.h"
#include "CObjDB.h"
#include "kov_log.h"
#include "kov_os_types.h"

namespace {

// Stores the text of the reply's element (empty when it has none) in the DEM
// container when the element is present.
void store_prelogin_element(CObjDB* reply, const char* element, const char* logFormat) {
    CObj* root = reply->GetRoot();
    if (!root || !root->GetValue(element))
        return;
    const char* text = root->GetString(element);
    CKovRegKey dem("DEM", 1);
    dem.SetRegValue(element, text ? text : "");
    kov_log_printf(1, KOV_LEVEL_DEBUG, __FILE__, __LINE__, "CKovMSService::UpdateDemFromPortalPrelogin",
                   logFormat, text ? text : "");
}

}  // namespace

void kov_dem_update_from_prelogin(CObjDB* reply) {
    if (!reply)
        return;
    store_prelogin_element(reply, "zq-env", "DEM Agent: zq-env is set as %s\n");
    store_prelogin_element(reply, "fedramp-status", "DEM Agent: fedramp-status is set as %s\n");
}

void kov_lmx_registrar_check(CObjDB* request) {
    CControlManager* manager = g_controlManager;
    if (!request || !manager || manager->GetOsType() != KOV_OS_TYPE_IOS)
        return;
    const char* address = request->GetString("lmx-reg-address");
    CKovRegKey settings("Settings", 1);
    if (address && address[0]) {
        settings.SetRegValue("kov-lmx-server-registrar", address);
        KOV_DEBUG("lmx-registrar server address is %s\n", address);
        return;
    }
    char stored[256] = {};
    if (settings.GetRegValue("kov-lmx-server-registrar", stored, sizeof stored) == 0 && stored[0]) {
        settings.SetRegValue("kov-lmx-server-registrar", "");
        KOV_DEBUG("clear lmx-registrar server address\n");
    }
}
