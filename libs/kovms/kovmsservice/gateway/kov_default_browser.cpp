/*
 * Turns the client's platform into a one-digit browser code, reading the OS type, client OS and
 * Windows check from the shared control manager. Without a manager it works with the UWP type and
 * no Chrome.
 */
#include "gateway/kov_default_browser.h"

#include "kov_os_types.h"
#include "tunnel/CControlManager.h"

CString kov_default_browser(bool supported) {
    CControlManager* manager = CControlManager::GetInstance();
    int osType = manager ? manager->GetOsType() : KOV_OS_TYPE_UWP;
    bool chrome = manager && manager->GetClientOs() == "Chrome";
    if (!supported)
        return CString((osType == KOV_OS_TYPE_ANDROID || osType == KOV_OS_TYPE_ANDROID_OTHER) && chrome ? "7" : "0");
    // Tested before the switch, so a Windows client gets "2" whatever OS type is stored.
    if (manager && manager->IsClientOsWindows())
        return CString("2");
    switch (osType) {
    case KOV_OS_TYPE_MAC: return CString("3");
    case KOV_OS_TYPE_LINUX: return CString("4");
    case KOV_OS_TYPE_IOS: return CString("5");
    case KOV_OS_TYPE_ANDROID:
    case KOV_OS_TYPE_ANDROID_OTHER: return CString(chrome ? "7" : "6");
    case KOV_OS_TYPE_CHROME: return CString("7");
    default: return CString("1");
    }
}
