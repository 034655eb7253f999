// What the gateway sessions need of the service: the VPN events and their pending error texts, and the certificate
// the user accepted for a server.
#include "service/CKovMSService.h"

#include <cstring>
#include <vector>

#include "tunnel/CControlManager.h"
#include "gateway/kov_preferred_ip_name.h"
#include "CKovRegKey.h"
#include "kovplatform/platform_error.h"
#include "CTranslate.h"
#include "kov_log.h"
#include "kov_util.h"
#include "kov_os_types.h"

uint8_t CKovMSService::ExecuteVpnEvent(const char* event) {
    const char* name = event ? event : "";
    CControlManager* manager = g_controlManager;
    int osType = manager ? manager->GetOsType() : KOV_OS_TYPE_UWP;
    if (kov_os_type_is_mobile(osType)) {
        KOV_DEBUG("Ignore vpn event %s for mobile OS. \n", name);
        return 1;
    }
    // No VPN event definitions are read on the platforms this build serves.
    KOV_DUMP("Vpn event %s does not exist\n", name);
    return 255;
}

CString CKovMSService::GetVpnEventErrorMessage(const char* /*event*/) {
    return CString();
}

std::string CKovMSService::GetAcceptedServerCertificate(const char* /*connectHost*/, uint16_t /*port*/) const {
    return std::string();
}

std::string CKovMSService::GetPinnedServerCertificate(const char* connectHost, uint16_t port) const {
    return GetAcceptedServerCertificate(connectHost, port);
}

void CKovMSService::SetLastLogoutTime(int64_t seconds, const char* reason) {
    m_settings.lastLogoutTime = seconds;
    KOV_DEBUG("Set last logout time %lld, reason %s\n", static_cast<long long>(seconds), reason ? reason : "");
    try {
        CKovRegKey key("KovQvS", 1);
        key.SetRegValue("LastLogoutTime", std::to_string(seconds).c_str());
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot write the last logout time, error 0x%X: %s\n", error.code(), error.what());
    }
}

std::string CKovMSService::PreferredIPValueName(const char* prefix, const char* user, const char* gateway) {
    return kov_preferred_ip_value_name(prefix, user, gateway);
}
