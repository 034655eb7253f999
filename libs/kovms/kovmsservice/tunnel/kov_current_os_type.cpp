/*
 * Lets tunnel code ask for the OS type through one null-checked pointer.
 */
#include "tunnel/kov_current_os_type.h"

#include "tunnel/CControlManager.h"
#include "kov_os_types.h"

int kov_current_os_type() {
    CControlManager* manager = g_controlManager;
    return manager ? manager->GetOsType() : KOV_OS_TYPE_UWP;
}
