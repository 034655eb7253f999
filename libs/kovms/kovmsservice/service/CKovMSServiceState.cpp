// The service's connection state: the state text, the last error, the
// driver flags, and whether the current tunnel is connected or retrying
// (read under the tunnel lock).
#include <cstring>
#include <string>

#include "tunnel/CControlManager.h"
#include "service/CKovMSService.h"
#include "tunnel/CKovMSVpn.h"
#include "kov_log.h"
#include "kov_server_msg.h"
#include "kov_util.h"

namespace {

// Keeps the connection state that the service reports. State text and connecting gateway share
// m_csState, the last error has its own lock, and the setters send or report after releasing them.
// SetLastError also filters: some texts are logged without being stored, and some are stored
// without being logged. IsVPNConnected and IsInRetry keep nothing here but ask the current tunnel
// through the control manager.
constexpr char kNetworkRestoreText[] =
    "Checking network availability and restoring VPN connection when network is available.";
// SetLastError stores this text like another error but neither logs it nor passes it to
// troubleshooting.
constexpr char kBlankError[] = "__blank__";
constexpr char kGatewayPrefix[] = "Gateway ";

// The gateway name of an error text "Gateway <name>:<message>", or false.
bool gateway_name_of(const char* text, std::string& name) {
    // sizeof counts the NUL, so the length compared is 8.
    size_t prefix = sizeof kGatewayPrefix - 1;
    if (std::strncmp(text, kGatewayPrefix, prefix) != 0)
        return false;
    // The first colon ends the name: "Gateway gw1:443:timeout" gives "gw1".
    const char* colon = std::strchr(text + prefix, ':');
    if (!colon)
        return false;
    name.assign(text + prefix, static_cast<size_t>(colon - (text + prefix)));
    return true;
}

}  // namespace

// ---- State, last error, driver flags ---------------------------------------

int CKovMSService::SetState(const char* state) {
    if (!state) {
        KOV_ERROR("Invalid parameter for SetState. pcszState is NULL.\n");
        return 0;
    }
    // A longer text is cut to KOV_STATE_TEXT_MAX characters, and the cut text is what gets stored
    // and logged.
    char copy[KOV_STATE_TEXT_MAX + 1];
    kov_strlcpy(copy, state, sizeof copy);
    {
        // The block ends the lock before SendResponseToClient, so nothing is sent while it is
        // held.
        std::lock_guard lock(m_csState);
        m_strState = copy;
    }
    KOV_DEBUG("--Set state to %s\n", copy);
    return SendResponseToClient(0, 2);
}

CString CKovMSService::GetState() const {
    std::lock_guard lock(m_csState);
    return m_strState;
}

// Null or an empty host clears the name without telling the client.
void CKovMSService::SetConnectingGateway(const char* host) {
    if (!host)
        host = "";
    {
        std::lock_guard lock(m_csState);
        m_strConnectingGateway = host;
    }
    if (host[0])
        SendResponseToClient(0, KOV_SERVER_STATUS);
}

CString CKovMSService::GetConnectingGateway() const {
    std::lock_guard lock(m_csState);
    return m_strConnectingGateway;
}

void CKovMSService::SetLastError(const char* text, int /*code*/, const char* context, const char* detail) {
    if (!text)
        text = "";
    if (text[0]) {
        // A network-restore notice is logged as information and leaves the stored error alone.
        if (std::strstr(text, kNetworkRestoreText)) {
            LogEventInfo("%s\n", text);
            return;
        }
        if (std::strcmp(text, kBlankError) != 0)
            LogEventError("%s\n", text);
    }
    {
        std::lock_guard lock(m_csLastError);
        std::string newGateway;
        std::string oldGateway;
        // With "Gateway a:x" stored, "Gateway b:y" is dropped, also for troubleshooting, while a
        // new text for a replaces it. An empty text or one without a gateway is stored, after
        // which b is accepted.
        if (gateway_name_of(text, newGateway) && gateway_name_of(m_strLastError.c_str(), oldGateway) &&
            newGateway != oldGateway) {
            KOV_DEBUG("Skip setting error %s for different gateway\n", text);
            return;
        }
        m_strLastError = text;
    }
    // Runs outside the error lock; context is passed on as the gateway host.
    if (m_bTroubleshootingActive && text[0] && std::strcmp(text, kBlankError) != 0)
        ProcessTroubleshootingErrorOf(text, context, detail ? detail : "");
}

void CKovMSService::SetDriverConnected(bool connected) {
    m_bDriverConnected = connected;
    KOV_DEBUG("set driver connected as %s\n", connected ? "true" : "false");
}

void CKovMSService::SetDriverStarted(bool started) {
    m_bDriverStarted = started;
    KOV_DEBUG("set virtual interface driver started as %s\n", started ? "yes" : "no");
}

bool CKovMSService::IsVPNConnected() {
    // Copied once so that the test and the call use the same pointer.
    CControlManager* manager = g_controlManager;
    return manager && manager->WithTunnel([](CKovMSVpn* vpn) { return vpn && vpn->IsConnected(); });
}

// A connected tunnel does not count as retrying, whatever its own retry flag says; without a
// manager or tunnel the answer is false.
bool CKovMSService::IsInRetry() {
    CControlManager* manager = g_controlManager;
    return manager &&
           manager->WithTunnel([](CKovMSVpn* vpn) { return vpn && !vpn->IsConnected() && vpn->IsInRetry(); });
}
