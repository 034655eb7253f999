// The gateway's configuration request: the client's features, the ESP
// algorithms it supports and the authentication cookie go out; the tunnel
// configuration comes back into m_pszConfig.
#include "gateway/CKovGateway.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "tunnel/CControlManager.h"
#include "gateway/kov_gateway_record_host.h"
#include "kov_certificate_state.h"
#include "kov_https_transport.h"
#include "tunnel/kov_esp_offer.h"
#include "tunnel/kov_tunnel_answer_check.h"
#include "kov_log.h"
#include "kov_secret_mask.h"
#include "kov_util.h"
#include "kov_wipe_free.h"
#include "kovplatform/printable_text.h"

namespace {

// One more than the longest body: build_body cuts at kBodySize - 1, which is 4096 characters.
constexpr size_t kBodySize = 4097;
constexpr const char kHmacEnd[] = "</hmac-algo>";

// The query with spaces as "%20" and line breaks removed, followed by the
// algorithm list, within the body's size.
std::string build_body(const char* query) {
    std::string body;
    // While the body stays within this size the string does not reallocate, which would leave an
    // earlier copy of the cookie in freed memory that no wipe reaches.
    body.reserve(kBodySize);
    for (const char* p = query; *p; ++p) {
        if (*p == '\r' || *p == '\n')
            continue;
        if (*p == ' ')
            body += "%20";
        else
            body += *p;
    }
    body += "&enc-algo=";
    // Each name is followed by a comma, the last one included: two offers a and b give
    // "&enc-algo=a,b,", and the HMAC list ends in a comma as well.
    for (const KovEspEncOffer& offer : kKovEspEncOffer)
        (body += offer.gateway) += ',';
    ((body += "&hmac-algo=") += kKovEspHmacOffer) += ',';
    // The cut falls on the end of the body, where the algorithm lists stand. Shrinking does not
    // clear what it drops, so the tail is wiped first: a body of 4100 characters has its last 4
    // wiped and ends at 4096.
    if (body.size() > kBodySize - 1) {
        kov_wipe_bytes(body.data() + (kBodySize - 1), body.size() - (kBodySize - 1));
        body.resize(kBodySize - 1);
    }
    return body;
}

// The answer as the log may show it: up to and including the first
// "</hmac-algo>" (the whole answer without one), every key and cookie
// masked.
std::string config_for_log(const char* answer) {
    const char* end = std::strstr(answer, kHmacEnd);
    std::string_view shown = end ? std::string_view(answer, static_cast<size_t>(end - answer) + sizeof kHmacEnd - 1)
                                 : std::string_view(answer);
    return kovplatform::printable_text(kov_mask_secrets_for_log(shown), 1u << 20);
}

}  // namespace

// Returns true once an answer is stored in m_pszConfig, even if its connected-gw-ip is missing,
// empty or no address. A failure up to and including the request leaves the earlier m_pszConfig in
// place; a refused connected-gw-ip releases the new one.
bool CKovGateway::GetConfigFromGateway(void* session) {
    if (!m_host) {
        KOV_ERROR("The gateway %s has no service.\n", GetHost());
        return false;
    }
    IKovGatewayRecordHost& host = *m_host;
    host.ConnectNotes().SetCurrentStage("Gateway get-config");
    const char* user = bUseCCUser ? m_szCCUserName : m_userName;
    KOV_DUMP("InitClientFeature to get client feature, bUserCCUser =%d, user name = %s.\n", bUseCCUser, user);
    CControlManager* manager = CControlManager::GetInstance();
    const bool internal = host.Location().Internal() && host.GatewayChoice().ManualState() != 1;
    ClientFeature* record =
        manager ? manager->InitClientFeature(this, m_pszRemoteHost, m_pszPortal, user, m_strPreferredIP.c_str(),
                                             m_strPreferredIPv6.c_str(), m_szClientIP, m_szClientIPv6, internal)
                : nullptr;
    if (!record) {
        KOV_ERROR("Failed to get local feature from Windows. Returns FALSE.\n");
        return false;
    }
    KOV_DUMP("feature to html.\n");
    std::string body = build_body(CControlManager::BuildClientFeatureQuery(record));
    // build_body has made its own copy of the query by now, so the form can go. From here each way
    // out has to wipe body instead.
    kov_wipe_bytes(record->form, sizeof record->form);
    KOV_DEBUG("Get gateway config.\n");

    const char* server = m_bHostIsName && m_pszServerName ? m_pszServerName : nullptr;
    if (!server) {
        const char* v6 = m_pszIPv6Address;
        // Brackets with nothing between them count as no IPv6 address. With m_bUseIpv6 set and
        // "[]" stored, server falls back to the IPv4 address.
        const bool noV6 = !v6 || !v6[0] || std::strcmp(v6, "[]") == 0;
        server = ((!m_bIpv4MappedIpv6 && !m_bUseIpv6) || noV6) ? m_pszIPv4Address : v6;
    }
    if (!server || !server[0]) {
        KOV_ERROR("pwszServer is NULL for gateway %s\n", GetHost());
        kov_wipe_bytes(body.data(), body.size());
        return false;
    }
    // hostName stays the chosen server, while connectHost may be an address: with
    // m_bUseConnectedIP set and m_bUseIpv6 clear, a gateway known by name keeps that name in
    // hostName and gets m_pszIPv4Address as connectHost. A null or empty address falls back to
    // server.
    const char* connected = m_bUseIpv6 ? m_pszIPv6Address : m_pszIPv4Address;
    const char* urlHost = m_bUseConnectedIP && connected && connected[0] ? connected : server;
    KovHttpsRequest request;
    request.hostName = server;
    request.connectHost = urlHost;
    request.port = m_nPort ? m_nPort : 443;
    request.path = "/ssl-vpn/getconfig.esp";
    request.body = body;
    request.timeoutSeconds = host.Settings().GetConnectTimeout();
    request.gateway = this;
    request.scep = host.Certificates().ScepCertificateUsed();
    char* answer = host.HttpsTransport().Post(session, request, nullptr);
    kov_wipe_bytes(body.data(), body.size());
    if (!answer) {
        KOV_ERROR("GetHttpResponse returns NULL.\n");
        KOV_DUMP("returns %s.\n", "FALSE");
        return false;
    }
    // The old configuration is released only now that a new answer exists. m_pszConfig takes over
    // the buffer that Post returned, so that buffer is not freed separately here.
    WipeAndFreeString(&m_pszConfig);
    m_pszConfig = answer;
    if (kov_log_enabled(KOV_LEVEL_DEBUG))
        KOV_DEBUG("gateway %s's config is %s\n", GetHost(), config_for_log(m_pszConfig).c_str());
    if (m_bConnectedGwIpDone) {
        KOV_DEBUG("Skip processing connected-gw-ip\n");
    } else if (const char* start = std::strstr(m_pszConfig, "<connected-gw-ip>")) {
        start += std::strlen("<connected-gw-ip>");
        // Only blanks at the front are skipped; if the element holds nothing else, start lands on
        // the closing tag and the address counts as empty.
        start += std::strspn(start, " \t");
        const char* end = std::strstr(start, "</connected-gw-ip>");
        if (!end) {
            KOV_ERROR("Failed to find </connected-gw-ip> \n");
        } else if (end == start) {
            KOV_DEBUG("connected-gw-ip is empty\n");
        } else {
            std::string address(start, static_cast<size_t>(end - start));
            // Sixteen bytes hold an IPv6 address, the larger of the two forms. The parsed bytes
            // are not used; only the success of the parse matters.
            unsigned char bytes[16];
            const bool isAddress =
                inet_pton(AF_INET, address.c_str(), bytes) == 1 || inet_pton(AF_INET6, address.c_str(), bytes) == 1;
            // Followed, an address that is no unicast host or one of this
            // device's own would send the tunnel and the logout to this
            // machine or to nobody; refused, the logout still reaches the
            // gateway that gave the session.
            const std::string refused =
                isAddress ? kov_refuse_gateway_address("connected-gw-ip", address, kov_device_addresses()) : "";
            if (!refused.empty()) {
                KOV_ERROR("%s\n", refused.c_str());
                host.AgentNotifier().SetLastError(refused.c_str(), 0, GetHost(), nullptr);
                // The rest of the refused answer is dropped too, so its tunnel settings do not
                // stay in m_pszConfig after the false return.
                WipeAndFreeString(&m_pszConfig);
                return false;
            }
            if (isAddress)
                SetConnectedGwIp(address.c_str());
            else
                KOV_ERROR("connected-gw-ip %s is not an address; ignored\n",
                          kovplatform::printable_text(address, 64).c_str());
        }
    } else {
        KOV_DEBUG("There is no connected-gw-ip\n");
    }
    KOV_DUMP("returns %s.\n", "TRUE");
    return true;
}
