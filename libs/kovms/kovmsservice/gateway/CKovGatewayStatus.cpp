// What the agent learns of the gateways: the gateway-list document of the
// status replies, the gateway errors that become the service's last error,
// and the error texts of the VPN events.
#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"

#include <strings.h>

#include <cstring>
#include <ctime>
#include <string>

#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "gateway/kov_gateway_record_host.h"
#include "tunnel/CKovMSVpn.h"
#include "kov_log.h"
#include "kov_util.h"
#include "kov_os_types.h"

namespace {

// Appends an element whose text comes from outside (the portal or the
// gateway): escaped, so the document stays well formed whatever it says.
void append_element(CString& reply, const char* name, const char* text) {
    reply += "<";
    reply += name;
    reply += ">";
    reply += kov_util_xml_escape(text ? text : "").c_str();
    reply += "</";
    reply += name;
    reply += ">";
}

// A tunnel in retry counts as up, so the agent keeps seeing it during a reconnect. A missing
// manager or a null tunnel gives false.
bool tunnel_up_or_reconnecting() {
    CControlManager* manager = g_controlManager;
    return manager && manager->WithTunnel([](CKovMSVpn* vpn) { return vpn && (vpn->IsConnected() || vpn->IsInRetry()); });
}

}  // namespace

// Writing an entry is not free of side effects: it can drop the HIP notification and it takes the
// pending VPN event errors from the host, so a second call may give a different entry.
// AddGatewayStatus calls it with the list lock held.
void CKovGateway::AddGatewayEntryToResponse(CString& reply, bool internal) {
    const char* address = nullptr;
    // The host is reported as it stands when it is a name or the port is neither 443 nor 0.
    // Otherwise the IPv6 host comes first if IPv6 is in use, then the configured host, and
    // GetHost() last.
    if (m_pszHost && (m_bHostIsName || (m_nPort != 443 && m_nPort != 0)))
        address = m_pszHost;
    else if (m_bUseIpv6 && m_pszIPv6Host && m_pszIPv6Host[0])
        address = m_pszIPv6Host;
    else
        address = m_pszConfiguredHost ? m_pszConfiguredHost : GetHost();
    reply += "<entry>";
    append_element(reply, "gateway", address);

    CKovGatewayList* list = m_host ? m_host->GatewayList() : nullptr;
    // Only the list's best gateway can carry the tunnel, so the tunnel state is not even asked for
    // the others.
    const bool tunnel = list && list->m_pBestGateway == this && tunnel_up_or_reconnecting();
    reply += tunnel ? "<tunnel>yes</tunnel>" : "<tunnel>no</tunnel>";
    if (tunnel) {
        CControlManager* manager = g_controlManager;
        CString text;
        // The lifetime is read inside WithConfig because the configuration may be absent; without
        // a manager or a configuration it is reported as 0.
        text.Format("<login-time>%lu</login-time><lifetime>%d</lifetime>", static_cast<unsigned long>(m_tLoginTime),
                    manager ? manager->WithConfig([](CClientConfig* config) {
                        return config ? static_cast<int>(config->GetLifetime()) : 0;
                    })
                            : 0);
        reply += text;
    }
    // Priority -2 means not selectable in the region, so such a gateway is not offered for manual
    // choice either.
    if (m_bManual && m_nPriority != -2)
        reply += "<manual>yes</manual>";
    append_element(reply, "description", m_szDescription);
    if (HasAuthCookie()) {
        KovPlainCookie cookie;
        if (GetAuthCookie(cookie)) {
            // Only the fact that the cookie can be read matters here, so the plain copy is wiped
            // at once. When reading fails, both elements below are left out.
            cookie.Wipe();
            reply += m_bTunnelNeeded ? "<allow-tunnel>yes</allow-tunnel>" : "<allow-tunnel>no</allow-tunnel>";
            append_element(reply, "passwd-expire-days", m_szJnlpArg13);
        }
    }
    CControlManager* manager = g_controlManager;
    // Without a manager the type falls back to UWP, which is not iOS, so a notification is then
    // dropped after this reply.
    const int osType = manager ? manager->GetOsType() : KOV_OS_TYPE_UWP;
    if (m_pszHipNotification) {
        append_element(reply, "gateway-hip-response", m_pszHipNotification);
        // A notification is shown once.
        if (std::strstr(m_pszHipNotification, "<notification>") && osType != KOV_OS_TYPE_IOS) {
            // The pointer is cleared along with the memory, since the next entry tests it and
            // would otherwise read freed memory. On iOS the text stays and is sent again with
            // later replies.
            delete[] m_pszHipNotification;
            m_pszHipNotification = nullptr;
        }
    }
    if (m_host) {
        // These errors come from the host's connect notes, not from this gateway's own error
        // strings; an empty result adds no element.
        CString error = m_host->ConnectNotes().TakeVpnEventError(KovVpnEvent::PreConnect);
        if (!error.IsEmpty()) {
            KOV_DUMP("Add pre vpn connect error %s\n", error.c_str());
            append_element(reply, "pre-vpn-connect-error", error.c_str());
        }
        error = m_host->ConnectNotes().TakeVpnEventError(KovVpnEvent::PostConnect);
        if (!error.IsEmpty()) {
            KOV_DUMP("Add post vpn connect error %s\n", error.c_str());
            append_element(reply, "post-vpn-connect-error", error.c_str());
        }
        error = m_host->ConnectNotes().TakeVpnEventError(KovVpnEvent::PreDisconnect);
        if (!error.IsEmpty()) {
            KOV_DUMP("Add pre vpn disconnect error %s\n", error.c_str());
            append_element(reply, "pre-vpn-disconnect-error", error.c_str());
        }
    }
    CString number;
    number.Format("<priority>%d</priority>", m_nPriority);
    reply += number;
    // The caller decides this value: AddGatewayStatus passes true only for the gateways of its
    // internal list.
    reply += internal ? "<internal>yes</internal>" : "<internal>no</internal>";
    if (!m_strLocation.IsEmpty())
        append_element(reply, "location", m_strLocation.c_str());
    if (!m_strLastHipSentTime.IsEmpty())
        append_element(reply, "last_hip_sent", m_strLastHipSentTime.c_str());
    reply += m_bLoggedIn ? "<authenticated>yes</authenticated></entry>" : "<authenticated>no</authenticated></entry>";
}

// Sets the service's last error, prefixed with the gateway's display name. It does nothing without
// a message, a host name or a record host, or while a retry holds the message back.
void CKovGateway::ShowGatewayErrorOnClient(const char* message, int code, const char* extra) {
    CString preferred = m_host ? m_host->PreferredGatewayName() : CString();
    KOV_DUMP("preferredGateway = %s, gateway str is %s\n", preferred.c_str(), GetHost());
    if (!message || !m_pszHost) {
        KOV_ERROR("Invalid parameters.\n");
        return;
    }
    if (!m_host)
        return;
    // During a retry only this one text gets through, and it is compared character by character,
    // so a caller that words it differently is silenced.
    if (m_host->InRetry() &&
        std::strcmp(message,
                    "Checking network availability and restoring VPN connection when network is available.") != 0) {
        KOV_DEBUG("Still in retry, skip setting error message %s\n", message);
        return;
    }
    CString text;
    text.Format("Gateway %s: %s", GetDisplayName(), message);
    // These branches only add an event log entry for a manual or preferred gateway; SetLastError
    // below is reached in either case.
    if (!m_host->Mode().OnDemand()) {
        if (m_host->ManualGatewayState() == 1) {
            KOV_DEBUG("pg, error message for manual select gateway will not show.\n");
            m_host->EventLog().Error("Manual gateway %s: %s\n", GetHost(), message);
        } else if (IsPreferredGateway()) {
            KOV_DEBUG("pg, error message for preferred select gateway will not show.\n");
            m_host->EventLog().Error("Preferred gateway %s: %s\n", GetHost(), message);
        }
    }
    m_host->AgentNotifier().SetLastError(text.c_str(), code, GetHost(), extra);
    KOV_DEBUG("Show %s\n", text.c_str());
}

// Appends one gateway-list document to the text and returns 0 on each path. Outside on-demand
// mode, nothing is appended while the service is exiting or the network type is unknown.
int CKovGatewayList::AddGatewayStatus(CString& text) {
    // Held for the whole document, so the lists and the best gateway stay the same between the
    // entries; AddGatewayEntryToResponse reads m_pBestGateway relying on this.
    std::lock_guard lock(m_lock);
    CString header;
    const char* user = m_strUserName.c_str();
    std::string escapedUser = kov_util_xml_escape(user);
    CKovGateway* best = m_pBestGateway;
    // True only with a best gateway, which is why the connected branches below use the pointer
    // without another null test.
    const bool connected = best && m_service->AgentNotifier().IsVPNConnected();
    // Writes only the opening tag; each path that calls it has to append the closing tag itself.
    // The user name is escaped because it lands inside an attribute.
    auto open = [&](const char* type) {
        header.Format("<?xml version=\"1.0\" encoding=\"UTF-8\" ?><gateway-list type=\"%s\" user=\"%s\">", type,
                      escapedUser.c_str());
        text += header;
    };
    if (m_service->Mode().OnDemand()) {
        KOV_DUMP("On-Demand mode. Always sends external gateway list to KovQvA.\n");
        open("external");
        // Until discovery is done the best gateway is listed without a no-gateway element, so the
        // agent is not told that there is none while the search still runs.
        if (!m_service->DiscoveryTrigger().Done()) {
            if (best)
                best->AddGatewayEntryToResponse(text, false);
        } else if (connected) {
            KOV_DUMP("add external-gateway %s.\n", best->GetHost());
            best->AddGatewayEntryToResponse(text, false);
        } else {
            if (best)
                best->AddGatewayEntryToResponse(text, false);
            text += "<no-gateway>true</no-gateway>";
        }
        // The best gateway was already written at the head of the list, connected or not, so it is
        // skipped here to avoid a duplicate entry.
        for (CKovGateway* gateway : m_external) {
            if (gateway == best)
                continue;
            KOV_DUMP("add external-gateway %s.\n", gateway->GetHost());
            gateway->AddGatewayEntryToResponse(text, false);
        }
        text += "</gateway-list>";
        return 0;
    }
    // Tested after the on-demand case, so an on-demand service still sends its list while exiting.
    if (m_service->Mode().Exiting())
        return 0;
    switch (m_nNetworkType) {
    case KOV_NETWORK_EXTERNAL:
        KOV_DUMP("external network.\n");
        open("external");
        if (connected) {
            KOV_DUMP("add external-gateway %s.\n", best->GetHost());
            best->AddGatewayEntryToResponse(text, false);
        } else {
            text += "<no-gateway>true</no-gateway>";
        }
        // Unlike the on-demand case, the best gateway is written first only when connected. The
        // skip therefore needs both conditions; without the first, an unconnected best gateway
        // would vanish from the list.
        for (CKovGateway* gateway : m_external) {
            if (connected && gateway == best)
                continue;
            KOV_DUMP("add external-gateway %s.\n", gateway->GetHost());
            gateway->AddGatewayEntryToResponse(text, false);
        }
        text += "</gateway-list>";
        return 0;
    case KOV_NETWORK_INTERNAL:
        KOV_DUMP("internal network.\n");
        open("internal");
        if (m_internal.empty())
            text += "<no-gateway>true</no-gateway>";
        for (CKovGateway* gateway : m_internal) {
            KOV_DUMP("add internal-gateway %s.\n", gateway->GetHost());
            gateway->AddGatewayEntryToResponse(text, true);
        }
        // External gateways are listed on an internal network too, marked as not internal. They do
        // not affect the no-gateway element, which depends on the internal list alone.
        for (CKovGateway* gateway : m_external) {
            KOV_DUMP("add internal manual-gateway %s.\n", gateway->GetHost());
            gateway->AddGatewayEntryToResponse(text, false);
        }
        text += "</gateway-list>";
        return 0;
    default:
        KOV_DUMP("unknown network type.\n");
        return 0;
    }
}

// ---- VPN event error texts ---------------------------------------------------

namespace {

enum class VpnEvent { None, PreConnect, PostConnect, PreDisconnect };

// Case does not matter in the event name; a null or unknown name gives None, which both callers
// report as an error.
VpnEvent event_of(const char* name) {
    if (!name)
        return VpnEvent::None;
    if (strcasecmp(name, "pre-vpn-connect") == 0)
        return VpnEvent::PreConnect;
    if (strcasecmp(name, "post-vpn-connect") == 0)
        return VpnEvent::PostConnect;
    if (strcasecmp(name, "pre-vpn-disconnect") == 0)
        return VpnEvent::PreDisconnect;
    return VpnEvent::None;
}

}  // namespace

// Writes "_" instead of an empty string, the same value SetVpnEventError stores when no message is
// configured. The gateway's own string and the host's note are set together so that they agree.
void CKovGateway::ClearVpnEventError(const char* event) {
    switch (event_of(event)) {
    case VpnEvent::PreConnect:
        m_strPreVpnConnectError = "_";
        if (m_host)
            m_host->ConnectNotes().NoteVpnEventError(KovVpnEvent::PreConnect, "_");
        KOV_DUMP("Clear pre-vpn-connect error message for gateway %s\n", GetHost());
        break;
    case VpnEvent::PostConnect:
        m_strPostVpnConnectError = "_";
        if (m_host)
            m_host->ConnectNotes().NoteVpnEventError(KovVpnEvent::PostConnect, "_");
        KOV_DUMP("Clear post-vpn-connect error message for gateway %s\n", GetHost());
        break;
    case VpnEvent::PreDisconnect:
        m_strPreVpnDisconnectError = "_";
        if (m_host)
            m_host->ConnectNotes().NoteVpnEventError(KovVpnEvent::PreDisconnect, "_");
        KOV_DUMP("Clear pre-vpn-disconnect error message for gateway %s\n", GetHost());
        break;
    case VpnEvent::None:
        KOV_ERROR("Invalid event name %s for ClearVpnEventError\n", event ? event : "");
        break;
    }
}

// Stores the message configured for the event in two places: bare in the gateway's own string, and
// with a time and gateway prefix in the host's notes, from which the status reply takes it.
void CKovGateway::SetVpnEventError(const char* event) {
    if (!event) {
        KOV_ERROR("Invalid parameter SetVpnEventError\n");
        return;
    }
    VpnEvent kind = event_of(event);
    if (kind == VpnEvent::None) {
        KOV_ERROR("Invalid event name %s for SetVpnEventError\n", event);
        return;
    }
    // The format yields 19 characters, and the terminator fills the twentieth.
    char when[20] = {};
    time_t now = time(nullptr);
    struct tm local{};
    // The reentrant form fills the local struct, so other threads converting times cannot
    // overwrite it.
    localtime_r(&now, &local);
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    std::string prefix = std::string(when) + "  --  " + GetHost() + "'s " + event + ":\n";

    CString message = m_host ? m_host->VpnEventErrorMessage(event) : CString();
    // The last branch can only be PreDisconnect, since None has already returned above.
    CString* own = kind == VpnEvent::PreConnect    ? &m_strPreVpnConnectError
                   : kind == VpnEvent::PostConnect ? &m_strPostVpnConnectError
                                                   : &m_strPreVpnDisconnectError;
    // Does nothing without a host; the message is empty in that case as well, so the gateway's own
    // string becomes "_".
    auto setService = [&](const char* text) {
        if (!m_host)
            return;
        if (kind == VpnEvent::PreConnect)
            m_host->ConnectNotes().NoteVpnEventError(KovVpnEvent::PreConnect, text);
        else if (kind == VpnEvent::PostConnect)
            m_host->ConnectNotes().NoteVpnEventError(KovVpnEvent::PostConnect, text);
        else
            m_host->ConnectNotes().NoteVpnEventError(KovVpnEvent::PreDisconnect, text);
    };
    if (message.IsEmpty()) {
        KOV_DEBUG("No error message configured for %s.\n", event);
        *own = "_";
        setService("_");
        return;
    }
    *own = message;
    // The joined string is a temporary that lives until the end of this statement, so its pointer
    // is valid only during the call.
    setService((prefix + message.c_str()).c_str());
    if (kind == VpnEvent::PreConnect)
        KOV_DEBUG("Set pre-vpn-connect error message for gateway %s: %s\n", GetHost(), message.c_str());
    else if (kind == VpnEvent::PostConnect)
        KOV_DEBUG("Set post-vpn-connect error message for gateway %s: %s\n", GetHost(), message.c_str());
    else
        KOV_DEBUG("Set pre-vpn-disconnect error message for gateway %s: %s\n", GetHost(), message.c_str());
}
