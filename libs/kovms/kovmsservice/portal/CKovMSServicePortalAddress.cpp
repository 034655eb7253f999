// The portal address in the forms used to reach it, the region code, the
// state after discovery and the pending password change.
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>
#include <sys/socket.h>

#include "tunnel/CControlManager.h"
#include "service/CKovMSService.h"
#include "CKovRegKey.h"
#include "kov_connect_cancel.h"
#include "kov_host_text.h"
#include "kov_log.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"
#include "kov_os_types.h"

namespace {

// Turns the configured portal address into the texts used to reach it, and keeps other portal
// texts of the service: region code, pending password and proxy settings. An address passes from
// SetPortalAddress, which splits host and port, to ResolvePortal, which fills the IPv4 and IPv6
// forms, and then to DeterminePortalIP, which picks the connect address; they need to run in that
// order. The texts are shared under m_csDiscoveryTexts, and the getters hand out copies made under
// that lock. A password change has two steps: SetNewPassword stores the candidate, and
// SetChangePasswordStatus applies or drops it.
constexpr size_t kPasswordTextMax = 767;
// The gateway's answer to a password change that worked.
constexpr char kPasswordChangeSuccess[] = "successful";

}  // namespace

// Needs m_bPortalIsIpv6 to be set first, because it decides which colon ends the host.
// "[2001:db8::1]:8443" splits after the bracket into host "[2001:db8::1]" and port 8443, while
// "portal.example:8443" splits at its first colon. Without a port the whole text is the host and
// the port is 443.
void CKovMSService::SetPortalAddress(const char* address) {
    std::lock_guard lock(m_csDiscoveryTexts);
    std::string text = address ? address : "";
    size_t separator = std::string::npos;
    if (m_bPortalIsIpv6) {
        size_t bracket = text.find(']');
        if (bracket != std::string::npos && bracket + 1 < text.size() && text[bracket + 1] == ':')
            separator = bracket + 1;
    } else {
        separator = text.find(':');
    }
    if (separator == std::string::npos) {
        m_strPortalHost = text.c_str();
        m_nPortalPort = 443;
        return;
    }
    m_strPortalHost = text.substr(0, separator).c_str();
    // atoi gives 0 for a port that is not a number; PreloginPortal uses 443 for a value outside 1
    // to 65535.
    m_nPortalPort = atoi(text.c_str() + separator + 1);
}

// Fills the address forms from m_strPortalHost and returns false only when the lookup fails. A
// true result does not promise an address: DeterminePortalIP falls back to the host when both
// families are empty.
bool CKovMSService::ResolvePortal() {
    std::lock_guard lock(m_csDiscoveryTexts);
    const std::string host = m_strPortalHost.c_str();
    // The old results go first, since the loop below keeps the first address of each family and
    // would skip new ones as duplicates.
    m_bPortalMappedToIpv6 = false;
    m_strPortalIpv6Bracketed.Empty();
    m_strPortalIpv4.Empty();
    m_strPortalConnectIpv4.Empty();
    m_strPortalIpv6.Empty();

    if (m_bPortalIsIpv6) {
        KOV_DUMP("portal is ipv6\n");
        if (!host.empty() && host[0] == '[') {
            m_strPortalIpv6Bracketed = host.c_str();
            // Dropping the first and last character turns "[::1]" into "::1": of 5 characters,
            // substr(1, 3) is kept.
            m_strPortalIpv6 = host.size() >= 2 ? host.substr(1, host.size() - 2).c_str() : "";
        } else {
            m_strPortalIpv6Bracketed = ("[" + host.substr(0, 65) + "]").c_str();
            m_strPortalIpv6 = host.c_str();
        }
        return true;
    }

    bool ipv4Literal = false;
    in_addr literal{};
    // A literal fills the IPv4 forms at once but is still looked up, because the system may answer
    // it with an IPv6 address on a network that reaches IPv4 only through translation.
    if (inet_pton(AF_INET, host.c_str(), &literal) == 1) {
        KOV_DUMP("portal is ipv4 %x\n", literal.s_addr);
        m_strPortalIpv4 = host.c_str();
        m_strPortalConnectIpv4 = host.c_str();
        ipv4Literal = true;
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    int error = kov_getaddrinfo_abortable(host.c_str(), "443", &hints, &results);
    if (error != 0) {
        KOV_INFO("getaddrinfo failed with error %d\n", error);
        // PortalFailureCause compares this text exactly to recognise a failed lookup, so both
        // places must change together.
        m_strErrorDetail = "DNS resolve failed";
        return false;
    }
    for (addrinfo* it = results; it; it = it->ai_next) {
        if (it->ai_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {};
            if (!inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ai_addr)->sin_addr, text, sizeof text)) {
                KOV_ERROR("Failed inet_ntoa\n");
                continue;
            }
            if (!m_strPortalIpv4.IsEmpty()) {
                KOV_DUMP("Skip portal's ipv4 address %s\n", text);
                continue;
            }
            m_strPortalIpv4 = text;
            m_strPortalConnectIpv4 = text;
            KOV_DEBUG("Portal's ipv4 address %s\n", text);
            if (!m_strPortalIpv6.IsEmpty())
                break;
        } else if (it->ai_family == AF_INET6) {
            char text[65] = {};
            if (!inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ai_addr)->sin6_addr, text, sizeof text)) {
                KOV_ERROR("Failed to inet_ntop for portal\n");
                continue;
            }
            if (!m_strPortalIpv6Bracketed.IsEmpty()) {
                KOV_DUMP("Skip portal's ipv6 address %s\n", text);
                continue;
            }
            m_strPortalIpv6Bracketed.Format("[%s]", text);
            m_strPortalIpv6 = text;
            KOV_DEBUG("Portal's ipv6 address %s\n", text);
            // An IPv6 answer to an IPv4 literal makes IPv6 preferred, so that DeterminePortalIP
            // takes the mapped address rather than the literal.
            if (ipv4Literal) {
                KOV_DEBUG("Portal address mapped to ipv6\n");
                m_bPortalPreferIpv6 = true;
                m_bPortalMappedToIpv6 = true;
            }
            // With both families known, later results could only be skipped.
            if (!m_strPortalConnectIpv4.IsEmpty())
                break;
        }
    }
    freeaddrinfo(results);
    return true;
}

// Chooses m_strPortalConnectAddress: the host for a portal given as a name, otherwise the address
// of the preferred family, with IPv6 in brackets. PreloginPortal calls it again after flipping the
// preference.
void CKovMSService::DeterminePortalIP() {
    std::lock_guard lock(m_csDiscoveryTexts);
    if (kov_is_fqdn(m_strPortal.c_str())) {
        m_strPortalConnectAddress = m_strPortalHost;
        return;
    }
    KOV_DUMP("Portal prefer ipv6 is %d\n", m_bPortalPreferIpv6 ? 1 : 0);
    CString taken;
    if (m_bPortalPreferIpv6) {
        if (!m_strPortalIpv6Bracketed.IsEmpty()) {
            taken = m_strPortalIpv6Bracketed;
        } else if (!m_strPortalIpv4.IsEmpty()) {
            KOV_DUMP("Flip prefer ipv6 to false\n");
            m_bPortalPreferIpv6 = false;
            taken = m_strPortalIpv4;
        }
    } else {
        if (!m_strPortalIpv4.IsEmpty()) {
            taken = m_strPortalIpv4;
        } else if (!m_strPortalIpv6Bracketed.IsEmpty()) {
            KOV_DEBUG("Flip prefer ipv6 to true\n");
            m_bPortalPreferIpv6 = true;
            taken = m_strPortalIpv6Bracketed;
        }
    }
    if (taken.IsEmpty()) {
        KOV_ERROR("Both ipv6 and ipv4 are empty for portal\n");
        taken = m_strPortalHost;
    }
    m_strPortalConnectAddress = taken;
}

// Stores the code in memory and under "Settings", where GetCachedRegionCode finds it again. Null
// is saved as an empty text; while the tunnel is up neither copy changes.
void CKovMSService::SetRegionCode(const char* code) {
    if (IsVPNConnected()) {
        KOV_DEBUG("REGION_PRIO, do not set region code while tunnel is on\n");
        return;
    }
    const char* text = code ? code : "";
    {
        std::lock_guard lock(m_csDiscoveryTexts);
        m_strRegionCode = text;
    }
    CKovRegKey settings("Settings", 1);
    settings.SetRegValue("regioncode", text);
    KOV_DEBUG("REGION-PRIO, save region code %s\n", text);
}

// A missing value and a registry error both end as an empty code, which replaces the text in
// memory.
void CKovMSService::GetCachedRegionCode() {
    char code[256] = {};
    try {
        CKovRegKey settings("Settings", 1);
        if (settings.GetRegValue("regioncode", code, sizeof code) != 0)
            code[0] = '\0';
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot read regioncode, error 0x%X: %s\n", error.code(), error.what());
        code[0] = '\0';
    }
    {
        std::lock_guard lock(m_csDiscoveryTexts);
        m_strRegionCode = code;
    }
    KOV_DEBUG("REGION-PRIO, cached region code is %s\n", code);
}

CString CKovMSService::GetRegionCode() const {
    std::lock_guard lock(m_csDiscoveryTexts);
    return m_strRegionCode;
}

// Does nothing until the discovery event exists and is set. With the tunnel up, the VPN status is
// set only for a Windows or Mac client.
void CKovMSService::UpdateStateAfterDiscovery() {
    if (!m_hNetworkDiscoverReadyEvent || !m_hNetworkDiscoverReadyEvent->is_set())
        return;
    if (!IsVPNConnected()) {
        SetState("Discovery complete");
        return;
    }
    SetState("Connected");
    CControlManager* manager = g_controlManager;
    if (manager && (manager->IsClientOsWindows() || manager->GetOsType() == KOV_OS_TYPE_MAC))
        SetVpnStatus(QV_VPN_STATUS_CONNECTED, 0);
}

// The buffer must hold 768 bytes: kPasswordTextMax plus the terminating zero.
char* CKovMSService::GetNewPassword(char* buffer) {
    if (!buffer)
        return buffer;
    std::lock_guard lock(m_csDiscoveryTexts);
    kov_strlcpy(buffer, m_strNewPassword.c_str(), kPasswordTextMax + 1);
    return buffer;
}

void CKovMSService::SetNewPassword(const char* password) {
    std::lock_guard lock(m_csDiscoveryTexts);
    // Wiped before the assignment, which might otherwise free the old password's memory with the
    // text still in it.
    kov_wipe_text(m_strNewPassword);
    m_strNewPassword = password ? password : "";
}

// Ends a password change. The pending password is dropped whatever the status says, so another try
// needs SetNewPassword again.
void CKovMSService::SetChangePasswordStatus(const char* status) {
    std::string newPassword;
    bool success = false;
    {
        std::lock_guard lock(m_csDiscoveryTexts);
        std::string text = status ? status : "";
        if (text.size() > kPasswordTextMax)
            text.resize(kPasswordTextMax);
        m_strChangePasswordStatus = text.c_str();
        // Only the gateway's exact success answer counts: an answer such as
        // "not successful" must not replace the password.
        success = status && std::strcmp(status, kPasswordChangeSuccess) == 0;
        // Copied out before the wipe, so that ApplyChangedPassword can run after the lock is
        // released.
        if (success)
            newPassword = m_strNewPassword.c_str();
        kov_wipe_text(m_strNewPassword);
    }
    if (success)
        ApplyChangedPassword(newPassword.c_str());
    if (!newPassword.empty())
        kov_wipe_bytes(newPassword.data(), newPassword.size());
}

CString CKovMSService::GetChangePasswordStatus() const {
    std::lock_guard lock(m_csDiscoveryTexts);
    return m_strChangePasswordStatus;
}

CString CKovMSService::GetPortal() const {
    std::lock_guard lock(m_csDiscoveryTexts);
    return m_strPortal;
}

void CKovMSService::SetPortal(const char* portal) {
    std::lock_guard lock(m_csDiscoveryTexts);
    m_strPortal = portal ? portal : "";
}

bool CKovMSService::HasProxyHost() const {
    std::lock_guard lock(m_csDiscoveryTexts);
    return m_proxy.params.host[0] != '\0';
}

CKovMSService::ProxySlot::~ProxySlot() {
    // Wipes the whole array, not just the current text, so leftovers of a longer earlier password
    // go too.
    kov_wipe_bytes(params.password, sizeof params.password);
}

void CKovMSService::SetProxyParams(const ProxyParams& proxy) {
    std::lock_guard lock(m_csDiscoveryTexts);
    kov_wipe_bytes(m_proxy.params.password, sizeof m_proxy.params.password);
    m_proxy.params = proxy;
    // The last byte of each text is forced to zero: a caller's array filled to the end loses its
    // last character instead of being read past its end.
    m_proxy.params.host[sizeof m_proxy.params.host - 1] = '\0';
    m_proxy.params.user[sizeof m_proxy.params.user - 1] = '\0';
    m_proxy.params.password[sizeof m_proxy.params.password - 1] = '\0';
}

KovProxyTexts CKovMSService::GetActiveProxyTexts() const {
    std::lock_guard lock(m_csDiscoveryTexts);
    return m_proxySettings.active;
}

// Returns empty parameters when the bypass list matches the address or the host; one match is
// enough. Null is tested as an empty text.
ProxyParams CKovMSService::GetProxyParamsFor(const char* address, const char* host) const {
    std::lock_guard lock(m_csDiscoveryTexts);
    const std::string bypass = m_proxySettings.active.bypass.c_str();
    if (!bypass.empty() && (kov_proxy_bypassed(bypass, address ? address : "") || kov_proxy_bypassed(bypass, host ? host : "")))
        return ProxyParams{};
    return m_proxy.params;
}

void CKovMSService::SetProxySettings(const KovProxyTexts& active, const KovProxySettings& pending) {
    std::lock_guard lock(m_csDiscoveryTexts);
    m_proxySettings.active = active;
    // Cleared before the new values come in. Only the pending fields are read from the second
    // argument; its active part is ignored.
    m_proxySettings.ClearPending();
    m_proxySettings.pending = pending.pending;
    m_proxySettings.pendingUser = pending.pendingUser;
    m_proxySettings.pendingPassword = pending.pendingPassword;
    // A new connect gives a script that failed in the last one another try.
    m_proxySettings.pacScriptFailed = false;
}

ProxyParams CKovMSService::GetProxyParams() const {
    std::lock_guard lock(m_csDiscoveryTexts);
    return m_proxy.params;
}
