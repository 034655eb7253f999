// Handlers of the agent's control requests: log level, connect, stop, sleep
// and resume, disconnect, status, hello, federal-mandate answer, switch-off,
// preferred gateway and tunnel type, MDM confirmation.
#include <cstdlib>
#include <cstring>

#include "service/kov_request_element.h"
#include "kov_prelogon_user.h"
#include "tunnel/CControlManager.h"
#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "hip/CKovHipCollect.h"
#include "service/CKovMSService.h"
#include "config/CKovPortalCfg.h"
#include "CKovRegKey.h"
#include "CObjDB.h"
#include "kov_log.h"
#include "kov_server_msg.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"

// Turns control messages from the agent into changes of the service's state, usually followed by a
// reply through SendResponseToClient. Handlers read their values with element_text, where a
// missing element comes back as null and has its own branch. The long-running work happens
// elsewhere: handlers wake or cancel it through events and flags, such as the network discover
// event, the ready event and the disconnect flag that connect clears and stop or disconnect sets.
// m_csRequest guards several of the changes that touch the gateway list or the preferred gateway.
// Pointers to events and to the gateway list may be null and are tested before use.
void CKovMSService::ProcessSetDebug(CObjDB* request) {
    const char* level = element_text(request, "debuglevel");
    if (!level)
        return;
    kov_debug_level = static_cast<uint32_t>(atoi(level));
    char text[16];
    kov_snprintf(text, sizeof text, "%d", atoi(level));
    // A failed registry write is only logged. The new level already applies to the running
    // process, because kov_debug_level was set first; what is lost is the stored value.
    try {
        CKovRegKey key("KovQvS", 1);
        key.SetRegValue("DebugLevel", text);
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot write DebugLevel, error 0x%X: %s\n", error.code(), error.what());
    }
    KOV_INFO("Setting debug level to %u\n", kov_debug_level.load());
}

int CKovMSService::ProcessServerConnect(int socket) {
    {
        // The inner block ends the lock before the reply is sent, so m_csRequest is not held
        // during socket work.
        CKovRequestLockGuard lock(m_csRequest);
        KOV_DEBUG("ServerThread: Got connect message from agent. Set network discover thread.\n");
        // The flag must be cleared before the event is set. A discovery thread that wakes first
        // could still see the disconnect left by an earlier stop or disconnect request.
        m_discoveryState.SetDisconnectFlag(false);
        KOV_DEBUG("Set network discover event\n");
        if (m_hNetworkDiscoverEvent)
            m_hNetworkDiscoverEvent->set();
    }
    return SendResponseToClient(socket, KOV_SERVER_CONNECT);
}

int CKovMSService::ProcessServerStop(int socket, CObjDB* request) {
    KOV_INFO("ProcessServerStop called\n");
    ResetServer(element_text(request, "reason"));
    return SendResponseToClient(socket, KOV_SERVER_STOP);
}

// Brings the service down to a stopped state under m_csRequest. The threads stop first, so that
// they no longer work while the gateways are disconnected and logged out. A null reason is
// allowed: Disconnect gets the null, the state text stays as it was, and LogoutGateways gets an
// empty string instead.
void CKovMSService::ResetServer(const char* reason) {
    KOV_INFO("Reset server.\n");
    CKovRequestLockGuard lock(m_csRequest);
    StopThreads();
    m_discoveryState.SetDisconnectFlag(true);
    if (m_gwList)
        m_gwList->Disconnect(1, reason);
    if (reason)
        SetState(reason);
    if (m_gwList)
        m_gwList->LogoutGateways(reason ? reason : "");
    // The shared configuration may not exist yet. When it does, its version attribute is set back
    // to the product version of this device.
    if (auto cfg = GetPortalConfig())
        cfg->SetAttrValue("version", m_device.m_strProductVersion.c_str());
}

// Handles the wake-up after sleep, in spite of its name: it clears m_bSuspended and decides
// whether discovery has to run again. If the ready event check succeeds, an existing discovery
// thread may be woken; otherwise a discovery that was under way is marked to be redone. On-demand
// mode starts no discovery in either case.
int CKovMSService::ProcessServerSleep(int socket, CObjDB* request) {
    KOV_INFO("ProcessServerSleep called\n");
    if (m_hipCollect) {
        // The slept mark is set before the timeout check, so that the check already runs with the
        // knowledge that the machine has slept.
        m_hipCollect->m_bSlept = true;
        m_hipCollect->CheckHipTimeoutAfterSleep();
    }
    m_bSuspended = false;
    const bool discovering = m_discoveryState.IsDiscoverInProgress();
    KOV_DEBUG(discovering ? "Out-of-sleep during network discovery.\n" : "Out-of-sleep not during network discovery.\n");
    if (IsNetworkDiscoverReadyEvent()) {
        if (m_gwList) {
            // Only gateways of the current kind count. With 0 internal and 3 external gateways on
            // an internal network the count is 0, so the just-resumed mark is not set here; on any
            // other network kind the 3 external ones count and it is.
            bool internal = m_location.Kind() == KOV_NETWORK_INTERNAL;
            if ((internal ? m_gwList->GetInternalCount() : m_gwList->GetExternalCount()) > 0)
                m_mode.SetJustResumed(true);
        }
        if (IsOnDemand()) {
            KOV_DEBUG("ProcessServerSleep skips network discover for on-demand mode.\n");
        } else if (IsVPNConnected() || IsInRetry()) {
            // The tunnel is up or coming back: nothing more.
        } else if (m_hNetworkDiscover) {
            KOV_DEBUG("Set wakeup NetworkDiscoverEvent\n");
            if (m_hNetworkDiscoverEvent)
                m_hNetworkDiscoverEvent->set();
        } else {
            KOV_DEBUG("No need to set event since NetworkDiscover thread is not running\n");
        }
    } else {
        m_mode.SetJustResumed(true);
        if (discovering) {
            KOV_DEBUG("Machine resumed from sleep/hibernation during network discovery.\n");
            if (IsOnDemand()) {
                KOV_DEBUG("Skip re-do network discovery for on-demand mode.\n");
            } else {
                KOV_DEBUG("Need to re-do network discovery\n");
                // The running discovery is not woken through the event here. The redo mark is left
                // in the shared discovery state for it to find.
                m_discoveryState.SetRedoNetworkDiscover();
            }
        }
    }
    if (kov_log_enabled(KOV_LEVEL_DEBUG))
        KOV_DEBUG("State is %s\n", GetState().c_str());
    // A request came from the agent (socket 0 is a valid channel socket); the
    // driver's resume callback passes none and gets no reply.
    return request ? SendResponseToClient(socket, KOV_SERVER_SLEEP) : 0;
}

// Ends the user's connection but, unlike ResetServer, neither calls StopThreads nor
// LogoutGateways, so the service can take a later connect request without starting its threads
// again. Monitoring of a preserved tunnel is ended first, before the disconnect flag and the
// gateway list change.
int CKovMSService::ProcessServerDisconnect(int socket) {
    if (IsInPreserveTunnel())
        QuitPreserveTunnelMonitoring();
    KOV_DEBUG("----Tunnel User Diconnecting starts----\n");
    m_discoveryState.SetDisconnectFlag(true);
    if (m_gwList)
        m_gwList->Disconnect(1, nullptr);
    // The quit event is set only if a monitor exists. Setting it without one could leave a signal
    // behind for a monitor started later.
    if (m_hMFAMonitor && m_hMFAQuitEvent) {
        KOV_DEBUG("Set MFA thread quit event\n");
        m_hMFAQuitEvent->set();
    }
    SetState("Disconnected");
    return SendResponseToClient(socket, KOV_SERVER_DISCONNECT);
}

// Arms m_bStatusReplySkip before replying. The next SetPreviousSwitchOffMsgChecked call uses it
// up, so that a status query does not clear the switch-off mark.
int CKovMSService::ProcessServerStatus(int socket, CObjDB* /*request*/) {
    m_bStatusReplySkip = true;
    return SendResponseToClient(socket, KOV_SERVER_STATUS);
}

// Forgets the user names left from an earlier session, but only if the tunnel is down, the agent
// is disabled and neither the current nor the previous name is the pre-logon user. The domain
// fields are left alone. Saying hello also counts as being enabled again, so a 0 is written
// through UpdateDisableQv in every case.
int CKovMSService::ProcessServerHello(int socket) {
    if (!IsVPNConnected() && IsDisabled() && std::strcmp(m_user.m_userName, kPrelogonUser) != 0 &&
        std::strcmp(m_user.m_preUsername, kPrelogonUser) != 0) {
        KOV_DEBUG("Clear username\n");
        m_user.m_userName[0] = '\0';
        m_user.m_userNameRaw[0] = '\0';
        m_user.m_preUsername[0] = '\0';
        m_user.m_preUsernameRaw[0] = '\0';
    }
    UpdateDisableQv(0);
    return SendResponseToClient(socket, KOV_SERVER_HELLO);
}

// Passes the user's answer on through one of two events; the return value is 1 on every path and
// tells nothing about the answer. A message without the accept element sets neither event, so it
// counts as neither yes nor no.
int CKovMSService::ProcessServerFedMandate(CObjDB* request) {
    const char* accept = element_text(request, "accept");
    if (!accept) {
        KOV_ERROR("There is no accept in the message fed-mandate-accept\n");
        return 1;
    }
    if (std::strcmp(accept, "yes") == 0) {
        KOV_DEBUG("ProcessServerFedMandate accept\n");
        if (m_hFedMandateEvent)
            m_hFedMandateEvent->set();
        return 1;
    }
    // The comparison is exact and case-sensitive. An answer of "Yes" matches neither word, is
    // logged as unrecognized and then sets the cancel event just as "no" does.
    if (std::strcmp(accept, "no") == 0)
        KOV_DEBUG("ProcessServerFedMandate refuse\n");
    else
        KOV_ERROR("ProcessServerFedMandate unrecognized response %s. Treate as refuse\n", accept);
    if (m_hFedMandateCancelEvent)
        m_hFedMandateCancelEvent->set();
    return 1;
}

// Records the time of the switch and the grace period for the tunnel rename. It sends no reply
// itself and returns 0.
int CKovMSService::ProcessServerSwitchOff() {
    KOV_DEBUG("ProcessServerSwitchOff\n");
    SetLastUserSwitchTime();
    // The switch-off is this platform's notice of a user switch: the next
    // user's login may rename the tunnel within the configuration's
    // user-switch rename time-out.
    m_userSwitch.SetGracePeriod(m_portalValues.m_nUserSwitchTunnelRenameTimeout);
    KOV_DEBUG("User switch grace period is %d\n", m_portalValues.m_nUserSwitchTunnelRenameTimeout);
    return 0;
}

// Stores the flag, except for the first call after a status request when the flag is false. For
// example, status followed by false leaves the old value; a second false is then stored. A true is
// stored even on that first call, and it uses up the skip as well.
void CKovMSService::SetPreviousSwitchOffMsgChecked(bool flag) {
    if (m_bStatusReplySkip) {
        m_bStatusReplySkip = false;
        if (!flag) {
            KOV_DUMP("Skip SetPreviousSwitchOffMsg to %d\n", flag ? 1 : 0);
            return;
        }
    } else {
        KOV_DUMP("Set m_bPreviousSwitchOffMsg to %d\n", flag ? 1 : 0);
    }
    m_userSwitch.SetPreviousSwitchOffMsg(flag);
}

// Applies two independent settings. A missing use-ssl-tunnel leaves the present choice as it is,
// while a missing preferred-gateway is a command: it removes the preference and restores the
// priorities.
void CKovMSService::ProcessSetConfig(CObjDB* request) {
    const char* ssl = element_text(request, "use-ssl-tunnel");
    if (ssl) {
        // Any text other than exactly "yes" turns the SSL tunnel choice off.
        m_gatewayChoice.SetUseSslTunnel(std::strcmp(ssl, "yes") == 0);
        KOV_DEBUG("Set config: use ssl tunnel is %s\n", m_gatewayChoice.UseSslTunnel() ? "yes" : "no");
    } else {
        KOV_DEBUG("Set config: no %s tag.\n", "use-ssl-tunnel");
    }
    const char* preferred = element_text(request, "preferred-gateway");
    KOV_DEBUG("pg, processsetconfig with gateway \"%s\"\n", preferred ? preferred : "");
    // From here to the end the lock covers the preferred address, the preferred gateway and the
    // priorities, so that they change together.
    CKovRequestLockGuard lock(m_csRequest);
    if (preferred) {
        const char* address = element_text(request, "preferred-gateway-address");
        // A name without an address changes nothing: the earlier preference stays, and the
        // priorities are not restored.
        if (address) {
            m_gatewayChoice.SetPreferredSource(0);
            m_gatewayChoice.SetPreferredAddress(address);
            SetPreferredGateway(preferred);
        } else {
            KOV_DEBUG("pg, warning, PREFERRED_GATEWAY_TAG is not empty but szPreferGatewayAddress is empty\n");
        }
        return;
    }
    // This test reads the stored address, so the loop has to run before the address is cleared
    // below; afterwards the priorities would never be restored. Only external gateways are gone
    // through.
    if (!m_gatewayChoice.PreferredAddress().IsEmpty() && m_gwList) {
        for (int i = 0; i < m_gwList->GetExternalCount(); ++i) {
            CKovGateway* gateway = m_gwList->GetExternalGateway(i);
            if (!gateway->IsPreferredGateway())
                continue;
            KOV_DEBUG("pg, gateway priority restore from %d to %d\n", gateway->m_nPriority, gateway->m_nOrigPriority);
            gateway->m_nPriority = gateway->m_nOrigPriority;
        }
    }
    m_gatewayChoice.SetPreferredAddress(nullptr);
    SetPreferredGateway(nullptr);
}

// Handles three kinds of answer. "unenroll" clears the enrolled mark and logs the gateways out,
// "yes" sets the mark, and any other text, such as "no", clears it without a logout. A null
// request or a missing response changes nothing.
void CKovMSService::ProcessMdmConfirm(CObjDB* request) {
    const char* response = request ? request->GetString("response") : nullptr;
    if (!response)
        return;
    if (std::strcmp(response, "unenroll") == 0) {
        KOV_DEBUG("Unenroll is received\n");
        m_portalNotices.SetMdmEnrolled(false);
        CKovRequestLockGuard lock(m_csRequest);
        // The ready event is reset before the logout, so that the old discovery result no longer
        // counts as ready while the gateways are being logged out.
        if (m_hNetworkDiscoverReadyEvent)
            m_hNetworkDiscoverReadyEvent->reset();
        if (m_gwList)
            m_gwList->LogoutGateways("MDM unenroll");
        return;
    }
    m_portalNotices.SetMdmEnrolled(std::strcmp(response, "yes") == 0);
    KOV_DEBUG("Receive mdm response, mdm-enrolled is %d\n", m_portalNotices.MdmEnrolled() ? 1 : 0);
}

int CKovMSService::ProcessServerExit(int socket) {
    // The exiting mark is set before the reply, so it is already in force while the agent is being
    // answered.
    m_mode.SetExiting(true);
    KOV_INFO("ProcessServerExit called\n");
    return SendResponseToClient(socket, KOV_SERVER_EXIT);
}

// The refresh mark is true just for the duration of the send call. The result is kept in a local
// variable so that the mark can be cleared before returning, whether or not the send succeeded.
int CKovMSService::ProcessServerRefreshConifguration(int socket) {
    m_portalNotices.SetRefreshInProgress(true);
    KOV_DEBUG("----Portal refresh configuration starts----\n");
    int result = SendResponseToClient(socket, KOV_SERVER_REFRESH_CONFIGURATION);
    m_portalNotices.SetRefreshInProgress(false);
    return result;
}

int CKovMSService::ProcessServerPortalCertificateVerification(int socket) {
    KOV_DEBUG("ServerThread: ProcessServerPortalCertificateVerification\n");
    // Answers with the ordinary status reply, but does not arm m_bStatusReplySkip as
    // ProcessServerStatus does.
    return SendResponseToClient(socket, KOV_SERVER_STATUS);
}

// Starts discovery afresh. The order matters: the ready event is reset so that the old result no
// longer counts, the gateways are logged out, and the threads are started before the event that
// wakes discovery is set.
int CKovMSService::NetworkRediscoverGateways() {
    if (m_hNetworkDiscoverReadyEvent)
        m_hNetworkDiscoverReadyEvent->reset();
    KOV_DEBUG("Logout gateways...\n");
    if (m_gwList)
        m_gwList->LogoutGateways("Retrieve portal config");
    StartThreads();
    KOV_DEBUG("Set network discover event\n");
    if (m_hNetworkDiscoverEvent)
        m_hNetworkDiscoverEvent->set();
    return SendResponseToClient(0, KOV_SERVER_HIP);
}

void CKovMSService::SetMdmAddress(const char* address) { m_portalNotices.SetMdmAddress(address); }

// Reports what the discovery trigger has recorded, not the state of m_hNetworkDiscoverEvent that
// the handlers above set.
bool CKovMSService::IsNetworkDiscoverSet() const {
    return m_discoveryTrigger.Asked();
}

// Gives the text twice: in the caller's buffer, cut to its size, and as a separate duplicate of
// that cut text. A missing element empties the buffer and returns null. A null or zero-sized
// buffer returns null before the request is read.
char* CKovMSService::GetXmlElementText(CObjDB* request, const char* name, char* buffer, size_t size) {
    if (!buffer || size == 0)
        return nullptr;
    const char* text = element_text(request, name);
    if (!text) {
        buffer[0] = '\0';
        return nullptr;
    }
    kov_strlcpy(buffer, text, size);
    return kov_strdup(buffer);
}
