#include "tunnel/CClientConfig.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "tunnel/CControlManager.h"
#include "tunnel/kov_tunnel_gateway.h"
#include "tunnel/kov_tunnel_host.h"
#include "tunnel/kov_tunnel_portal_settings.h"
#include "tunnel/kov_tunnel_answer_check.h"
#include "CObjDB.h"
#include "CTranslate.h"
#include "kov_connect_causes.h"
#include "tunnel/kov_esp_offer.h"
#include "kov_log.h"
#include "kov_secret_mask.h"
#include "kov_util.h"
#include "kovplatform/printable_text.h"
#include "kov_os_types.h"
#include "kov_text.h"

namespace {

// The text of a child, or null when it is absent.
const char* node_text(kov_obj* node, const char* key) {
    kov_obj* child = node ? kov_obj_get_value(node, key) : nullptr;
    if (!child)
        return nullptr;
    return child->text ? child->text : "";
}

// A decimal integer; 0 for text that is not a number.
uint32_t to_uint(const char* text, uint32_t fallback) {
    if (!text)
        return fallback;
    return static_cast<uint32_t>(strtoul(text, nullptr, 10));
}

// The "member" texts of a list node; false on a failed copy.
bool read_members(kov_obj* list, std::vector<CString>* out) {
    out->clear();
    if (!list)
        return true;
    CObjIter it;
    if (!it.Init(list))
        return true;
    kov_obj* member = nullptr;
    while (it.NextNamed("member", &member) == 0) {
        try {
            out->emplace_back(member && member->text ? member->text : "");
        } catch (...) {
            KOV_ERROR("kov_util_set_string('%s') failed\n", member && member->text ? member->text : "");
            return false;
        }
    }
    return true;
}

// A text of at most max characters; false (logged) when it is longer.
bool take_bounded(const char* key, const char* text, size_t max, CString* out) {
    if (!text) {
        *out = "";
        return true;
    }
    if (strlen(text) > max) {
        KOV_ERROR("%s is longer than %zu characters\n", key, max);
        return false;
    }
    *out = text;
    return true;
}

// The answer's own gateway addresses: one that is no unicast host would take
// the tunnel's packets to this machine or to nobody. True (the answer is
// refused, and the session's last error says why) for such an address.
bool gateway_address_refused(IKovTunnelHost* service, const IKovTunnelGateway* gateway, const CString& ipv4,
                             const CString& ipv6) {
    for (const auto& [element, address] : {std::pair{"gw-address", &ipv4}, std::pair{"gw-address-v6", &ipv6}}) {
        const std::string refused = kov_refuse_gateway_address(element, address->c_str());
        if (refused.empty())
            continue;
        KOV_ERROR("%s\n", refused.c_str());
        if (service)
            service->SetTunnelLastError(refused.c_str(), 0, gateway ? gateway->TunnelGatewayHost() : "", nullptr);
        return true;
    }
    return false;
}

// address[/prefix]; the prefix is max_prefix when absent or larger.
template <typename Route>
bool parse_route_text(const char* text, int family, uint8_t max_prefix, Route* route) {
    if (!text)
        return false;
    CString copy = text;
    char* slash = strchr(copy.GetBuffer(), '/');
    unsigned long prefix = max_prefix;
    if (slash) {
        *slash = '\0';
        char* end = nullptr;
        prefix = strtoul(slash + 1, &end, 10);
        if (end == slash + 1 || *end != '\0')
            return false;
        if (prefix > max_prefix)
            prefix = max_prefix;
    }
    route->prefix = static_cast<uint8_t>(prefix);
    return inet_pton(family, copy.c_str(), &route->address) == 1;
}

template <typename Route>
bool has_zero_address(const Route& r) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&r.address);
    for (size_t i = 0; i < sizeof r.address; ++i)
        if (p[i])
            return false;
    return true;
}

// Reads one route list; -1 on an unreadable member. *zero is set when a
// member is the all-zero address.
template <typename Route>
int read_route_list(kov_obj* root, const char* key, int family, uint8_t max_prefix, std::vector<Route>* out,
                    bool* present, bool* zero) {
    out->clear();
    *zero = false;
    kov_obj* list = kov_obj_get_value(root, key);
    *present = list != nullptr;
    std::vector<CString> members;
    if (!read_members(list, &members))
        return -1;
    for (const CString& m : members) {
        Route r{};
        if (!parse_route_text(m.c_str(), family, max_prefix, &r)) {
            KOV_ERROR("%s: invalid route %s\n", key, m.c_str());
            return -1;
        }
        *zero = *zero || has_zero_address(r);
        out->push_back(r);
    }
    return 0;
}

CControlManager* manager() { return g_controlManager; }

// The names of the other VPN clients, a comma-separated list: at most 64.
void read_other_vpn_clients(const char* others, std::vector<CString>& names) {
    CString list = others;
    for (char* save = nullptr, *name = strtok_r(list.GetBuffer(), ",", &save); name && names.size() < 64;
         name = strtok_r(nullptr, ",", &save))
        names.emplace_back(name);
}

// Whether the IPv4 and the IPv6 tunnel addresses are preferred: yes unless
// the answer says "no".
void read_preferred_addresses(kov_obj* root, bool preferred[2]) {
    const char* preferred_keys[2] = {"ip-address-preferred", "ip-address-v6-preferred"};
    for (int i = 0; i < 2; ++i) {
        const char* text = node_text(root, preferred_keys[i]);
        preferred[i] = !(text && strcmp(text, "no") == 0);
        if (text)
            KOV_DEBUG("%s value is %s\n", preferred_keys[i], preferred[i] ? "yes" : "no");
        else
            KOV_DEBUG("%s not found.\n", preferred_keys[i]);
    }
}

}  // namespace

CClientConfig::CClientConfig(IKovTunnelHost* service, kov_mem_stats* stats) : m_service(service), m_memStats(stats) {}

CClientConfig::~CClientConfig() {
    for (KovEspKeyText* k : {&m_akeyC2s, &m_akeyS2c, &m_ekeyC2s, &m_ekeyS2c})
        kov_wipe_text(k->val);
    kov_wipe_text(m_strTunnelOpaque);
    kov_wipe_text(m_strEncHsKey);
    if (!m_hsKey.empty())
        kov_wipe_bytes(m_hsKey.data(), m_hsKey.size());
    if (!m_proxyPassword.empty())
        kov_wipe_bytes(m_proxyPassword.data(), m_proxyPassword.size());
}

int CClientConfig::SetConfig(IKovTunnelGateway* gateway, int callerFlag, const char* remoteHost, const char* remoteHostIPv6,
                             bool useIPv6, uint16_t port, const ProxyParams* proxy, const char* portalName,
                             const char* answer, const KovTunnelPortalSettings* portal) {
    m_gateway = gateway;
    m_callerFlag = static_cast<uint8_t>(callerFlag);
    m_strRemoteHost = remoteHost ? remoteHost : "";
    m_strRemoteHostIPv6 = remoteHostIPv6 ? remoteHostIPv6 : "";
    m_bUseIPv6 = useIPv6;
    m_port = port;
    m_strPortal = portalName ? portalName : "";
    if (proxy) {
        m_proxy = *proxy;
        m_proxy.host[sizeof m_proxy.host - 1] = '\0';
        m_proxy.user[sizeof m_proxy.user - 1] = '\0';
        kov_wipe_bytes(m_proxy.password, sizeof m_proxy.password);
        m_proxyPassword.clear();
        size_t length = strnlen(proxy->password, sizeof proxy->password - 1);
        if (length) {
            CTranslate translate;
            int room = kov_translate_cipher_length(static_cast<int>(length)) + 1;
            m_proxyPassword.resize(static_cast<size_t>(room));
            if (translate.enc_safe(reinterpret_cast<const unsigned char*>(proxy->password), static_cast<int>(length),
                                   m_proxyPassword.data(), &room) == 0) {
                m_proxyPassword.resize(static_cast<size_t>(room));
            } else {
                KOV_ERROR("the proxy password could not be enciphered; the proxy is used without it\n");
                m_proxyPassword.clear();
            }
        }
    }
    if (manager() && manager()->GetOsType() == KOV_OS_TYPE_CHROME) {
        KOV_DEBUG("not to use ipv6 in vpn configuraiton for chrome..\n");
        m_bUseIPv6 = false;
    }
    if (!answer) {
        KOV_ERROR("Invalid config file\n");
        return -1;
    }
    CObjDB doc(m_memStats);
    if (!doc.SetDoc(answer)) {
        // The answer carries keys: they are masked.
        KOV_ERROR("objdb.SetDoc() failed: \n%s\n",
                  kovplatform::printable_text(kov_mask_secrets_for_log(answer)).c_str());
        NoteMalformedAnswer();
        return -1;
    }
    kov_obj* root = doc.GetRootNode();
    if (!root) {
        KOV_ERROR("Invalid config file\n");
        NoteMalformedAnswer();
        return -1;
    }
    const char* status = kov_obj_get_tag_attr(root, "status");
    if (status && strcmp(status, "success") != 0) {
        const char* error = node_text(root, "error");
        if (m_service)
            m_service->SetTunnelLastError(error ? error : "", 1, "", "");
        return -1;
    }
    return ReadAnswer(root, portal);
}

void CClientConfig::NoteMalformedAnswer() {
    if (!m_service || !m_gateway)
        return;
    const std::string cause = kov_cause_gateway_config_malformed(m_gateway->TunnelGatewayHost());
    KOV_ERROR("%s\n", cause.c_str());
    m_service->SetTunnelLastError(cause.c_str(), 0, m_gateway->TunnelGatewayHost(), nullptr);
}

int CClientConfig::ReadAnswer(kov_obj* root, const KovTunnelPortalSettings* portal) {
    const char* text = node_text(root, "kovos-version");
    if (!text)
        KOV_DUMP("No kovos-version in gateway config\n");
    else if (m_gateway)
        m_gateway->SetTunnelKovOSVersion(text);

    m_otherVpnClients.clear();
    const char* others = portal ? portal->otherVpnClients.c_str() : nullptr;
    if (others && *others) {
        read_other_vpn_clients(others, m_otherVpnClients);
        if (!m_otherVpnClients.empty())
            m_callerFlag = 1;
    }

    text = node_text(root, "ipv6-connection");
    KOV_DEBUG("Ipv6-connection is %s\n", text ? text : "NULL");
    if (text)
        ApplyIpv6Rule(text);

    text = node_text(root, "quarantine");
    if (m_service)
        m_service->SetTunnelQuarantine(is_yes(text ? text : "no"), false, m_gateway);

    text = node_text(root, "ssl-tunnel-url");
    m_strSslTunnelUrl = text ? text : "/ssl-tunnel-connect";
    KOV_DUMP("ssl_tunnel_url is %s\n", m_strSslTunnelUrl.c_str());
    m_lifetime = to_uint(node_text(root, "lifetime"), 3600);
    m_timeout = to_uint(node_text(root, "timeout"), 180);
    m_disconnectOnIdle = to_uint(node_text(root, "disconnect-on-idle"), 0);
    m_bwC2s = to_uint(node_text(root, "bw-c2s"), 0);
    m_bwS2c = to_uint(node_text(root, "bw-s2c"), 0);

    if (!take_bounded("gw-address", node_text(root, "gw-address"), 15, &m_strGwAddress) ||
        !take_bounded("gw-address-v6", node_text(root, "gw-address-v6"), 64, &m_strGwAddressIPv6) ||
        !take_bounded("ip-address", node_text(root, "ip-address"), 15, &m_strTunnelIPv4) ||
        !take_bounded("ip-address-v6", node_text(root, "ip-address-v6"), 64, &m_strTunnelIPv6))
        return -1;
    if (gateway_address_refused(m_service, m_gateway, m_strGwAddress, m_strGwAddressIPv6))
        return -1;
    if (m_strGwAddress.IsEmpty()) {
        KOV_WARN("gw-address is not specified\n");
        if (m_strRemoteHost.IsEmpty())
            KOV_DEBUG("remoteHost==NULL\n");
        else if (!take_bounded("remote host", m_strRemoteHost.c_str(), 15, &m_strGwAddress))
            m_strGwAddress = "";
    }
    if (m_strRemoteHost.IsEmpty())
        KOV_WARN("remoteHost is not specified\n");
    if (m_strGwAddressIPv6.IsEmpty()) {
        KOV_DEBUG("gw-address-v6 is not specified\n");
        if (!take_bounded("remote host IPv6", m_strRemoteHostIPv6.c_str(), 64, &m_strGwAddressIPv6))
            m_strGwAddressIPv6 = "";
    }
    if (m_strRemoteHostIPv6.IsEmpty())
        KOV_DEBUG("remoteHostV6 is not specified\n");
    if (m_strTunnelIPv4 == "0.0.0.0") {
        KOV_DEBUG("ip-address is not specified 2, %s\n", m_strTunnelIPv4.c_str());
        m_strTunnelIPv4 = "";
    } else if (m_strTunnelIPv4.IsEmpty()) {
        KOV_DEBUG("ip-address is not specified 1\n");
    }
    bool preferred[2];
    read_preferred_addresses(root, preferred);
    if (!take_bounded("netmask", node_text(root, "netmask"), 15, &m_strNetmask))
        return -1;
    if (m_strNetmask.IsEmpty()) {
        KOV_ERROR("netmask is not specified\n");
        return -1;
    }
    if (!take_bounded("netmask-v6", node_text(root, "netmask-v6"), 64, &m_strNetmaskIPv6))
        return -1;
    if (m_strNetmaskIPv6.IsEmpty())
        KOV_DUMP("netmask-v6 is not specified\n");
    if (m_service && CheckPreDeployedAddress(preferred[0], preferred[1]) < 0)
        return -1;
    if (!take_bounded("default-gateway", node_text(root, "default-gateway"), 15, &m_strDefaultGateway))
        return -1;
    text = node_text(root, "lifetime-notify-message");
    m_strLifetimeNotifyMessage = text ? text : "";
    m_lifetimeNotifyPrior = to_uint(node_text(root, "lifetime-notify-prior"), 0);
    text = node_text(root, "inactivity-notify-message");
    m_strInactivityNotifyMessage = text ? text : "";
    m_inactivityNotifyPrior = to_uint(node_text(root, "inactivity-notify-prior"), 0);
    text = node_text(root, "admin-logout-notify-message");
    m_strAdminLogoutNotifyMessage = text ? text : "";
    m_mtu = to_uint(node_text(root, "mtu"), 0);
    ApplyMtuRule();
    if (!SetDns(root))
        return -1;

    text = node_text(root, "no-direct-access-to-local-network");
    m_bDLSA = text && strcmp(text, "no") != 0;
    KOV_DEBUG(text ? "DLSA, found %s tag, b_IsDLSASet set to %s\n" : "DLSA, not found %s tag, b_IsDLSASet set to %s\n",
              "no-direct-access-to-local-network", m_bDLSA ? "enable" : "disable");
    if (!read_members(kov_obj_get_value(root, "dns-suffix"), &m_dnsSuffix))
        return -1;
    if (!SetWins(root))
        return -1;
    if (ReadRoutes(root) < 0 || ReadSplitTunnelLists(root) < 0) {
        // A route the list cannot hold (another family's, no prefix): the
        // gateway's answer is what failed, not the network.
        NoteMalformedAnswer();
        return -1;
    }

    kov_obj* ipsec = kov_obj_get_value(root, "ipsec");
    if (!ipsec) {
        KOV_DUMP("ipsec section is not specified\n");
        m_udpPort = 0;
        m_bIPSec = false;
    } else if (ReadIpsec(ipsec) < 0) {
        return -1;
    }
    return ReadLoadBalancing(root);
}

void CClientConfig::ApplyIpv6Rule(const char* value) {
    CControlManager* m = manager();
    bool yes = is_yes(value);
    if (m && m->IsIOS() && !yes && m_strRemoteHost.IsEmpty()) {
        KOV_DEBUG("CClientConfig::SetConfig ipv6-connection is false but gateway ipv4 is empty, keep using ipv6\n");
    } else if (m && m->IsIOS() && m_gateway && m_gateway->TunnelUsesIpv6() && !m_strRemoteHostIPv6.IsEmpty()) {
        m_bUseIPv6 = true;
    } else if (yes != m_bUseIPv6) {
        KOV_DEBUG("CClientConfig::SetConfig ipv6-connection(%d) conflict with local setting.\n", yes ? 1 : 0);
        m_bUseIPv6 = true;
        if (m_gateway) {
            m_gateway->SetTunnelUsesIpv6();
            KOV_DEBUG("Set use IPv6 to %s for gateway %s\n", "yes", m_gateway->TunnelGatewayHost());
        }
    }
}

void CClientConfig::ApplyMtuRule() {
    if (m_mtu != 0) {
        // The gateway's own value is kept within the range the setting is
        // held to: a tiny MTU would cut every packet into pieces (or, below
        // what IPv6 needs, stop IPv6 altogether), a huge one cannot pass
        // inside the outer packets.
        const uint32_t floor = m_strTunnelIPv6.IsEmpty() ? kMinTunnelMtu : kMinTunnelMtuIPv6;
        const uint32_t bounded = m_mtu < floor ? floor : (m_mtu > kMaxTunnelMtu ? kMaxTunnelMtu : m_mtu);
        if (bounded != m_mtu) {
            KOV_INFO("Gateway MTU %u is outside %u to %u, using %u\n", m_mtu, floor, kMaxTunnelMtu, bounded);
            m_mtu = bounded;
        }
        return;
    }
    int configured = m_service ? m_service->TunnelSettingInteger("tunnel-mtu", 1400) : 1400;
    KOV_DEBUG("Configured MTU is %d\n", configured);
    if (configured < static_cast<int>(kMinTunnelMtu) || configured > static_cast<int>(kMaxTunnelMtu)) {
        configured = 1400;
        KOV_DEBUG("Change MTU to 1400\n");
    }
    m_mtu = static_cast<uint32_t>(configured);
    if (!m_strTunnelIPv6.IsEmpty() && m_mtu < kMinTunnelMtuIPv6) {
        m_mtu = kMinTunnelMtuIPv6;
        KOV_DEBUG("IPv6 configured, change MTU to %d\n", m_mtu);
    }
}

int CClientConfig::RefuseAddress(const char* detail_format, const char* assigned, const char* reserved) {
    if (m_gateway) {
        CString detail;
        detail.Format(detail_format, assigned, reserved);
        m_gateway->ShowTunnelError("Could not connect to gateway with the specified tunnel IP address. If the "
                                            "issue persists, contact your administrator.",
                                            1, detail.c_str());
    }
    return -1;
}

int CClientConfig::CheckPreDeployedAddress(bool preferred4, bool preferred6) {
    const CString reservedIPv4 = m_service->TunnelReservedIPv4();
    const CString reservedIPv6 = m_service->TunnelReservedIPv6();
    const char* reserved4 = reservedIPv4.c_str();
    if (preferred4 && reserved4[0] && strcmp(reserved4, m_strTunnelIPv4.c_str()) != 0) {
        KOV_ERROR("Assigned IP %s mismatches with pre-deployed value %s. \n", m_strTunnelIPv4.c_str(), reserved4);
        return RefuseAddress("Assigned IP %s, pre-deployed IP %s", m_strTunnelIPv4.c_str(), reserved4);
    }
    const char* reserved6 = reservedIPv6.c_str();
    if (preferred6 && reserved6[0] && !m_strTunnelIPv6.IsEmpty()) {
        unsigned char a[16], b[16];
        if (inet_pton(AF_INET6, m_strTunnelIPv6.c_str(), a) != 1) {
            KOV_ERROR("Failed to inet_pton with prefer IPv6 address %s\n", m_strTunnelIPv6.c_str());
        } else if (inet_pton(AF_INET6, reserved6, b) != 1) {
            KOV_ERROR("Failed to inet_pton with reserved IPv6 address %s\n", reserved6);
        } else if (memcmp(a, b, 16) != 0) {
            KOV_ERROR("Assigned IPv6 %s mismatches with pre-deployed value %s. \n", m_strTunnelIPv6.c_str(), reserved6);
            return RefuseAddress("Assigned IPv6 %s, pre-deployed IPv6 %s", m_strTunnelIPv6.c_str(), reserved6);
        }
    }
    if (CControlManager* m = manager())
        m->SetPreferredIP(preferred4, m_strTunnelIPv4.c_str(), preferred6, m_strTunnelIPv6.c_str());
    return 0;
}

int CClientConfig::ReadRoutes(kov_obj* root) {
    bool present = false, zero = false;
    if (read_route_list(root, "access-routes", AF_INET, 32, &m_includeRoutes4, &present, &zero) < 0)
        return -1;
    m_routeMode[0] = present && !zero ? 1 : 0;
    if (read_route_list(root, "access-routes-v6", AF_INET6, 128, &m_includeRoutes6, &present, &zero) < 0)
        return -1;
    m_routeMode[1] = present && !zero ? 1 : 0;
    if (read_route_list(root, "exclude-access-routes", AF_INET, 32, &m_excludeRoutes4, &present, &zero) < 0)
        return -1;
    m_routeMode[2] = zero ? 0 : 1;
    if (read_route_list(root, "exclude-access-routes-v6", AF_INET6, 128, &m_excludeRoutes6, &present, &zero) < 0)
        return -1;
    m_routeMode[3] = zero ? 0 : 1;
    m_bAccessRouteSplitTunnel = m_routeMode[0] == 1;
    return 0;
}

int CClientConfig::ReadSplitTunnelLists(kov_obj* root) {
    CControlManager* m = manager();
    if (!m || !(m->GetOsType() == KOV_OS_TYPE_MAC || m->IsClientOsWindows()))
        return 0;
    if (!read_members(kov_obj_get_value(root, "include-split-tunneling-application"), &m_includeApps) ||
        !read_members(kov_obj_get_value(root, "exclude-split-tunneling-application"), &m_excludeApps) ||
        !read_members(kov_obj_get_value(root, "include-split-tunneling-domain"), &m_includeDomains) ||
        !read_members(kov_obj_get_value(root, "exclude-split-tunneling-domain"), &m_excludeDomains))
        return -1;
    m_bExcludeVideo = is_yes(node_text(root, "exclude-video-redirect"));
    bool enabled = IsSPEnabled();
    m->m_bSplitTunnelDomainApp = enabled;
    if (enabled)
        KOV_DEBUG("Split tunneling is enabled: %d include app, %d exclude app, %d include domain, %d exclude domain, "
                  "video-redirect %s\n",
                  static_cast<int>(m_includeApps.size()), static_cast<int>(m_excludeApps.size()),
                  static_cast<int>(m_includeDomains.size()), static_cast<int>(m_excludeDomains.size()),
                  m_bExcludeVideo ? "yes" : "no");
    return 0;
}

int CClientConfig::ReadIpsec(kov_obj* ipsec) {
    m_udpPort = to_uint(node_text(ipsec, "udp-port"), 0);
    m_bIPSec = m_udpPort != 0;
    const char* text = node_text(ipsec, "ipsec-mode");
    m_strIpsecMode = text ? text : "esp-tunnel";
    // Only an algorithm the request offered is keyed: anything else (null
    // encryption, 3DES, MD5, ...) leaves both names empty, which fails the
    // ESP tunnel.
    const char* enc = node_text(ipsec, "enc-algo");
    const char* hmac = node_text(ipsec, "hmac-algo");
    const char* ours = enc ? kov_esp_offered_enc(enc) : "aes128";
    const bool gcm = ours && strstr(ours, "gcm");  // GCM authenticates by itself: "null" is as good
    if (!ours || (hmac && strcmp(hmac, kKovEspHmacOffer) != 0 && !(gcm && strcmp(hmac, "null") == 0))) {
        KOV_ERROR(
            "The gateway chose ESP algorithms the client did not offer (encryption %s, authentication %s); "
            "the ESP tunnel is not used\n",
            enc ? kovplatform::printable_text(enc, 64).c_str() : "(none)",
            hmac ? kovplatform::printable_text(hmac, 64).c_str() : "(none)");
        m_strEncAlgo = "";
        m_strHmacAlgo = "";
    } else {
        m_strEncAlgo = ours;
        if (enc)
            KOV_DEBUG("Encryption method is %s\n", enc);
        if (hmac)
            m_strHmacAlgo = hmac;
        else if (gcm)
            m_strHmacAlgo = "null";
        else
            m_strHmacAlgo = m_strIpsecMode;  // no usable algorithm: the tunnel falls back to SSL
    }
    text = node_text(ipsec, "c2s-spi");
    m_strC2sSpi = text ? text : "";
    text = node_text(ipsec, "s2c-spi");
    m_strS2cSpi = text ? text : "";
    struct {
        const char* key;
        KovEspKeyText* out;
    } const keys[] = {{"akey-c2s", &m_akeyC2s}, {"akey-s2c", &m_akeyS2c}, {"ekey-c2s", &m_ekeyC2s}, {"ekey-s2c", &m_ekeyS2c}};
    for (const auto& k : keys) {
        kov_obj* section = kov_obj_get_value(ipsec, k.key);
        if (!section) {
            KOV_ERROR("%s section is not specified\n", k.key);
            return -1;
        }
        k.out->bits = to_uint(node_text(section, "bits"), 160);
        kov_wipe_text(k.out->val);
        text = node_text(section, "val");
        k.out->val = text ? text : "";
    }
    return 0;
}

int CClientConfig::ReadLoadBalancing(kov_obj* root) {
    if (!m_gateway)
        return 0;
    kov_obj* hs = kov_obj_get_value(root, "hs-key");
    if (!hs) {
        KOV_DEBUG("hs-key section is not specified. Non-nlb\n");
        return 0;
    }
    KOV_DEBUG("NLB is enabled\n");
    m_gateway->SetTunnelLoadBalanced();
    m_hsKeyBits = to_uint(node_text(hs, "bits"), 0);
    if (!m_hsKey.empty())
        kov_wipe_bytes(m_hsKey.data(), m_hsKey.size());
    m_hsKey.clear();
    int count = 0;
    std::unique_ptr<unsigned char[]> bytes(kov_str2val(node_text(hs, "val"), &count));
    if (bytes && count > 0) {
        m_hsKey.assign(bytes.get(), bytes.get() + count);
        kov_wipe_bytes(bytes.get(), static_cast<size_t>(count));
    }
    kov_obj* opaque = kov_obj_get_value(root, "tunnel-opaque");
    if (!opaque) {
        // Only the load-balancing exchange (not used here) needs it.
        KOV_DEBUG("tunnel-opaque section is not specified\n");
        return 0;
    }
    const char* text = node_text(opaque, "val");
    m_strTunnelOpaque = text ? text : "";
    m_tunnelValidPeriod = to_uint(node_text(opaque, "valid-period"), 0);
    KOV_DEBUG("Tunnel-opaque is %s\n", m_strTunnelOpaque.IsEmpty() ? "empty" : "set (not shown)");
    text = node_text(root, "enc-hs-key");
    m_strEncHsKey = text ? text : "";
    text = node_text(root, "in-tunnel-gw-cert-chksum");
    m_gateway->SetTunnelInTunnelCertChecksum(text ? text : "");
    return 0;
}

bool CClientConfig::SetDns(kov_obj* node) {
    if (!node) {
        KOV_ERROR("Incorrect parameter SetDns\n");
        return false;
    }
    kov_obj* list = kov_obj_get_value(node, "dns-v6");
    if (!list)
        list = kov_obj_get_value(node, "dns");
    if (!list) {
        KOV_DEBUG("No DNS\n");
        return true;
    }
    return read_members(list, &m_dns);
}

bool CClientConfig::SetWins(kov_obj* node) {
    if (!node) {
        KOV_ERROR("Incorrect parameter SetWins\n");
        return false;
    }
    kov_obj* list = kov_obj_get_value(node, "wins-v6");
    if (!list)
        list = kov_obj_get_value(node, "wins");
    if (!list)
        return true;
    std::vector<CString> members;
    if (!read_members(list, &members))
        return false;
    if (members.size() > 2) {
        KOV_ERROR("Max. 2 WINS servers can be defined\n");
        return false;
    }
    for (size_t i = 0; i < 2; ++i)
        if (i >= members.size() || !take_bounded("wins", members[i].c_str(), 15, &m_wins[i]))
            m_wins[i] = "";
    return true;
}

void CClientConfig::SetVIP(const char* text) {
    if (!text || !take_bounded("ip-address", text, 15, &m_strTunnelIPv4))
        return;
    if (CControlManager* m = manager())
        m->m_preferredIp = m_strTunnelIPv4;
    if (m_service)
        m_service->SetTunnelPreferredIPText(m_strTunnelIPv4.c_str());
    if (m_gateway)
        m_gateway->SetTunnelClientIPText(m_strTunnelIPv4.c_str());
}

void CClientConfig::SetVIPv6(const char* text) {
    if (!text || !take_bounded("ip-address-v6", text, 64, &m_strTunnelIPv6))
        return;
    unsigned char address[16];
    if (inet_pton(AF_INET6, text, address) != 1)
        KOV_ERROR("Failed to inet_pton for SetVIPv6 %s\n", text);
    if (CControlManager* m = manager())
        m->m_preferredIpv6 = m_strTunnelIPv6;
    if (m_service)
        m_service->SetTunnelPreferredIPv6Text(m_strTunnelIPv6.c_str());
    if (m_gateway)
        m_gateway->SetTunnelClientIPv6Text(m_strTunnelIPv6.c_str());
}

void CClientConfig::RemoteHost_IP(unsigned char out[16]) {
    memset(out, 0, 16);
    if (m_bUseIPv6) {
        if (m_strRemoteHostIPv6.IsEmpty()) {
            KOV_WARN("remote host is not set\n");
            return;
        }
        CString host = m_strRemoteHostIPv6;
        if (char* slash = strchr(host.GetBuffer(), '/'))
            *slash = '\0';
        if (inet_pton(AF_INET6, host.c_str(), out) != 1)
            memset(out, 0, 16);
        return;
    }
    if (m_strRemoteHost.IsEmpty()) {
        KOV_WARN("remote host is not set\n");
        return;
    }
    in_addr address{};
    if (inet_pton(AF_INET, m_strRemoteHost.c_str(), &address) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* found = nullptr;
        if (getaddrinfo(m_strRemoteHost.c_str(), nullptr, &hints, &found) != 0 || !found) {
            KOV_ERROR("can't resolve host %s \n", m_strRemoteHost.c_str());
            return;
        }
        address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    out[10] = out[11] = 0xff;
    memcpy(out + 12, &address, 4);
}

bool CClientConfig::IsSPEnabled() {
    if (!m_includeApps.empty() || !m_excludeApps.empty() || !m_includeDomains.empty() || !m_excludeDomains.empty() ||
        m_bExcludeVideo)
        return true;
    CControlManager* m = manager();
    return m && m->GetOsType() != KOV_OS_TYPE_MAC && m_service && m_service->TunnelEnforcerExceptionForFqdn();
}

bool CClientConfig::IsEnforceDnsEnabled() {
    CControlManager* m = manager();
    return m && m->IsClientOsWindows() && m_service && m_service->TunnelSettingBool("enforce-dns", true);
}

ProxyParams CClientConfig::GetProxyParams() const {
    ProxyParams out = m_proxy;
    if (!m_proxyPassword.empty()) {
        CTranslate translate;
        int room = static_cast<int>(sizeof out.password);
        if (translate.dec_safe(m_proxyPassword.data(), static_cast<int>(m_proxyPassword.size()),
                               reinterpret_cast<unsigned char*>(out.password), &room) != 0) {
            KOV_ERROR("the proxy password could not be deciphered\n");
            kov_wipe_bytes(out.password, sizeof out.password);
        }
    }
    return out;
}

int CClientConfig::SetProxyParams(ProxyParams* record, const char* proxy, const char* user, const char* password) {
    if (!record)
        return -1;
    memset(record, 0, sizeof *record);
    CString text;
    if (proxy)
        text.Format("%.255s", proxy);
    const char* use = text.c_str();
    if (const char* https = strstr(use, "https=")) {
        use = https + 6;
    } else if (strstr(use, "http") || strstr(use, "ftp") || strstr(use, "socks")) {
        KOV_DEBUG("The proxy string %s is not for https, exiting.\n", use);
        return 0;
    }
    CString chosen = use;
    KOV_DEBUG("the proxy string is %s\n", chosen.c_str());
    if (char* semicolon = strchr(chosen.GetBuffer(), ';')) {
        *semicolon = '\0';
        KOV_DEBUG("Multiple proxy servers, only use first one %s\n", chosen.c_str());
    }
    if (chosen.IsEmpty() || chosen.c_str()[0] == '\0')
        return 0;
    char* colon = strrchr(chosen.GetBuffer(), ':');
    if (!colon) {
        KOV_ERROR("Invalid proxy: %s\n", chosen.c_str());
        return -1;
    }
    *colon = '\0';
    record->port = static_cast<uint16_t>(strtoul(colon + 1, nullptr, 10));
    snprintf(record->host, sizeof record->host, "%.127s", chosen.c_str());
    if (user && *user)
        snprintf(record->user, sizeof record->user, "%.127s", user);
    if (password && *password)
        snprintf(record->password, sizeof record->password, "%.127s", password);
    return 0;
}
