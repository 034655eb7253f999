// Gateway credential, challenge and cancel: the wait of a gateway login for
// the agent's answer, and the handlers of the answers.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "service/CKovMSService.h"
#include "kov_connect_causes.h"
#include "kov_gateway_answer.h"
#include "kov_log.h"
#include "kov_server_msg.h"
#include "kov_util.h"
#include "kov_text.h"

// Carries a gateway login across the gap between asking the user for a credential, code or SAML
// result and receiving it. HandleGatewayChallenge sends the request to the client and, in the
// ordinary case, blocks on four events. The ProcessServer handlers take the reply, store it in
// m_credentials and either set the event that wakes the wait or carry the login on themselves, for
// a manual gateway or a tunnel rename. m_bGatewayChallenge, raised before the request goes out,
// helps tell a code meant for the gateway from one meant for the portal.
void CKovMSService::NoteChallengeUnanswered(const std::string& unanswered) {
    std::lock_guard lock(m_csChallengeUnanswered);
    m_strChallengeUnanswered = unanswered;
}

// Called by the waiting login when the user cancels a code challenge. The text left by
// NoteChallengeUnanswered picks the reported cause: empty means a plain cancelled sign-in,
// anything else a code that was not answered.
void CKovMSService::EndCancelledChallenge(const CKovGateway& gateway) {
    // The next login (of another gateway) answers no challenge: it carries
    // neither this challenge's input nor the user kept for its answer.
    m_credentials.m_bKeepGatewayUserForChallenge = false;
    m_credentials.ClearChallengeInput();
    std::string unanswered;
    {
        // Copied out so that the lock is not held while the cause is built, logged and reported.
        std::lock_guard lock(m_csChallengeUnanswered);
        unanswered = m_strChallengeUnanswered;
    }
    const std::string where = std::string("gateway ") + gateway.GetHost();
    const std::string cause =
        unanswered.empty() ? kov_cause_sign_in_cancelled(where) : kov_cause_code_unanswered(where, unanswered);
    KOV_ERROR("%s\n", cause.c_str());
    SetLastError(cause.c_str(), 0, gateway.GetHost(), nullptr);
}

// Returns 0 only when the challenge event ended the wait, so the caller can go on with the stored
// answer. Every other outcome returns 1, including the early exits where no wait takes place
// because an answer handler carries on the login.
int CKovMSService::HandleGatewayChallenge(CKovGateway* gateway, int kind) {
    if (IsHeadlessMode()) {
        KOV_DEBUG("HeadlessMode: don't support %s\n", kov_server_msg_name(kind));
        return 1;
    }
    if (!gateway) {
        KOV_ERROR("Invalid parameter for HandleGatewayChallenge\n");
        return 1;
    }
    if (IsInPrelogon()) {
        KOV_DEBUG("In prelogon status, no need to wait challenge\n");
        return 1;
    }
    // Both events are reset before the request is sent. One left set by an earlier login would end
    // the wait at once, and a reset after sending could wipe out a quick answer.
    if (m_hGatewayLoginCancelEvent)
        m_hGatewayLoginCancelEvent->reset();
    if (m_hChallengeEvent)
        m_hChallengeEvent->reset();
    // Drops the text of an earlier challenge, which a cancel of this one would otherwise report.
    NoteChallengeUnanswered(std::string());
    KOV_DEBUG("send %s to UI.\n", kov_server_msg_name(kind));
    // Has to be raised before the send: ChallengeIsThePortals reads it, and a fast answer could
    // otherwise be taken for the portal's.
    m_credentials.m_bGatewayChallenge = true;
    SendResponseToClient(0, kind, gateway);

    // No wait for a manual gateway: its answer arrives marked manual, and the handlers then call
    // ProcessManualSetGateway themselves.
    if (m_gatewayChoice.ManualState() == 1) {
        KOV_DEBUG("Inside processing manual gateway. Skip wait for m_hChallengeEvent.\n");
        return 1;
    }
    // During a tunnel rename the answer handler redoes the rename through
    // PostTunnelRenameHandling, so this thread does not block for it.
    if ((IsUserJustLoginInPrelogon() || IsInPreserveTunnel() || IsInRDPGracePeriod(true)) &&
        IsNetworkDiscoverReadyEvent()) {
        KOV_DEBUG("Inside tunnel rename. Skip wait for m_hChallengeEvent.\n");
        if (IsVPNConnected()) {
            KOV_DEBUG("Set m_bPrelogonRenameAuthFail to true\n");
            m_discoveryState.SetPrelogonRenameAuthFail(true);
        }
        if (kind == KOV_SERVER_CHALLENGE) {
            KOV_DEBUG("Set keep gateway user for challenge true\n");
            m_credentials.m_bKeepGatewayUserForChallenge = true;
        }
        return 1;
    }
    if (kind == KOV_SERVER_CHALLENGE) {
        KOV_DEBUG("Set keep gateway user for challenge true\n");
        m_credentials.m_bKeepGatewayUserForChallenge = true;
    }
    // The wait needs all four events; if one is missing the login ends with 1 instead of waiting
    // without a way to be stopped.
    if (!m_hChallengeEvent || !m_hThreadsQuitEvent || !m_hNetworkDiscoverEvent || !m_hGatewayLoginCancelEvent) {
        KOV_ERROR("Failed to wait for challenge event. Error %d\n", 0);
        return 1;
    }

    KOV_DEBUG("wait for m_hChallengeEvent.\n");
    int result = 1;
    {
        // The answer comes from another thread that needs the request lock:
        // leave every level this thread holds for the wait.
        CKovRequestLockRelease release(m_csRequest);
        // The position in this array is the case number in the switch below, so the two must
        // change together: index 3, for example, is the cancel event.
        kovplatform::Event* events[] = {m_hChallengeEvent, m_hThreadsQuitEvent, m_hNetworkDiscoverEvent,
                                        m_hGatewayLoginCancelEvent};
        // There is no timeout. Only one of the four events or a failed wait ends it.
        int which = kovplatform::wait_any(events, 4, kovplatform::kInfinite);
        switch (which) {
        case 0:
            KOV_DEBUG("Got challenge event.\n");
            // The cookie is read from the portal's SAML state, so it must be in place there before
            // the challenge event is set.
            if (kind == KOV_SERVER_SAML_PRE_LOGIN)
                gateway->m_saml.preloginCookie = m_signIn.PortalSaml().preloginCookie;
            result = 0;
            break;
        case 1:
            KOV_DEBUG("Got thread quit event while waiting for challenge event for gateway %s\n", gateway->GetHost());
            break;
        case 2:
            KOV_DEBUG("Got network discover event while waiting for challenge event for gateway %s\n",
                      gateway->GetHost());
            break;
        case 3:
            KOV_DEBUG("Got cancel gateway login event while waiting for challenge event for gateway %s\n",
                      gateway->GetHost());
            // Only a code challenge is cleaned up and reported here; a cancelled request of
            // another kind just returns 1.
            if (kind == KOV_SERVER_CHALLENGE)
                EndCancelledChallenge(*gateway);
            break;
        default:
            KOV_ERROR("Failed to wait for challenge event. Error %d\n", errno);
            break;
        }
    }
    KOV_DEBUG("HandleGatewayChallenge returns %d\n", result);
    return result;
}

// Takes the user's corrected gateway credential. It is stored first, because each way onward uses
// it: a tunnel rename, a fresh manual gateway login, or waking the login blocked in
// HandleGatewayChallenge.
int CKovMSService::ProcessServerInvalidGatewayCredential(int socket, const KovGatewayAnswer& answer) {
    m_credentials.m_bGatewayChallenge = false;
    const bool manual = answer.manual;
    if (manual) {
        KOV_DEBUG("ProcessServerInvalidGatewayCredential(): manual is yes.\n");
        m_credentials.m_bManualGatewayChallenge = true;
    }
    // An answer without a token stores an empty one, so a token from an earlier answer is not used
    // again.
    m_credentials.m_strGatewayToken = answer.token ? answer.token->c_str() : "";

    UpdateUserCredential(answer);
    UpdateSavedCredential();
    UpdateTempSavedGatewayCredential();

    // Only a new password that is not empty asks for a change: the plug-in
    // sends the element, "#" alone, with every answer.
    SetNewPassword(answer.newPassword ? answer.newPassword->c_str() : "");

    // Matches "pre-logon" anywhere in the raw name. The client is sent the invalid-credential
    // message again and no event is set, so a blocked login goes on waiting for another answer.
    if (std::strstr(m_user.m_userNameRaw, "pre-logon")) {
        KOV_DEBUG("Invalid user name for gateway. User name contains pre-logon\n");
        return SendResponseToClient(socket, KOV_SERVER_INVALID_GATEWAY_CREDENTIAL);
    }
    const bool preserve = IsInPreserveTunnel();
    const bool grace = IsInRDPGracePeriod(true);
    KOV_DEBUG("bInPreserveTunnel %d\n", preserve ? 1 : 0);
    if (preserve || manual) {
        KOV_DEBUG("GetPrelogonStatus() %d, m_userName %s, m_preUsername %s, IsPrelogonRenameAuthFail() %d\n",
                  GetPrelogonStatus(), m_user.m_userName, m_user.m_preUsername, m_discoveryState.IsPrelogonRenameAuthFail() ? 1 : 0);
        // Outside the grace period and preserved tunnel, a rename needs pre-logon status 2 and a
        // change from the pre-logon user to a real one. With status 2, m_preUsername "pre-logon"
        // and m_userName "alice" this is true; if both names are "pre-logon" it is false.
        bool rename = grace || preserve ||
                      (GetPrelogonStatus() == 2 && std::strcmp(m_user.m_userName, "pre-logon") != 0 &&
                       std::strcmp(m_user.m_preUsername, "pre-logon") == 0);
        if (rename) {
            KOV_DEBUG("Re-do prelogon tunnel rename\n");
            UpdateStateAfterDiscovery();
            if (m_gwList)
                m_gwList->UpdateUsernameToGateway();
            PostTunnelRenameHandling(socket, grace, preserve);
        } else {
            KOV_DEBUG("Processing invalid gateway credential message. Manual gateway.\n");
            ProcessManualSetGateway(&answer, nullptr, true, false);
        }
        m_credentials.m_bManualGatewayChallenge = false;
    } else {
        KOV_DEBUG("Processing invalid gateway credential message. Non-manual gateway. Set challenge event.\n");
        // The credential was stored above, so the login that wakes here finds it ready.
        if (m_hChallengeEvent)
            m_hChallengeEvent->set();
    }
    return SendResponseToClient(socket, KOV_SERVER_STATUS);
}

// Portal status 1 is connected and 2 is using the cached configuration; in both the portal login
// is over and a code belongs to the gateway. With the flag down, status 0 gives true and status 2
// gives false.
bool CKovMSService::ChallengeIsThePortals() const {
    const int portalStatus = m_portal.Status();
    return !m_credentials.m_bGatewayChallenge.load() && portalStatus != 1 && portalStatus != 2;
}

// Stores the code URL-encoded as the gateway password. Each byte can grow to three characters plus
// one terminator, so a 6-character code gets a 19-byte buffer. If the encoding fails, the stored
// password stays as it was.
void CKovMSService::TakeChallengeAnswer(const KovSecretText& code) {
    std::vector<char> buffer(code.size() * 3 + 1, '\0');
    if (UrlEncode(code.c_str(), buffer.data(), buffer.size()))
        m_credentials.SetGatewayPassword(std::string(buffer.data()));
    // Overwrites the encoded code before the vector gives its memory back.
    kov_wipe_bytes(buffer.data(), buffer.size());
}

int CKovMSService::AnswerPortalChallenge(int socket, const KovSecretText& code) {
    return LoginWithChallengeAnswer(socket, code);
}

int CKovMSService::LoginWithChallengeAnswer(int socket, const KovSecretText& code) {
    {
        // The lock covers only storing the code and raising the flag; the portal login below runs
        // after this level has been released.
        std::lock_guard<CKovRequestLock> lock(m_csRequest);
        TakeChallengeAnswer(code);
        m_credentials.m_bPortalChallengeInProgress = true;
    }
    const int result = ProcessPortalLogin(socket, 0, 0, 1);
    m_credentials.m_bPortalChallengeInProgress = false;
    return result;
}

// Routes an answered challenge. A code goes to the portal or the gateway as ChallengeIsThePortals
// decides; an answer without a code simply runs the portal login.
int CKovMSService::ProcessServerChallenge(int socket, const KovGatewayAnswer& answer) {
    KOV_DEBUG("ServerThread: ProcessServerChallenge\n");
    const bool manual = answer.manual;
    if (manual)
        KOV_DEBUG("ProcessServerChallenge(): manual is yes.\n");
    if (answer.challengeCode) {
        std::unique_lock<CKovRequestLock> lock(m_csRequest);
        KOV_DEBUG("m_bGatewayChallenge is %s\n", m_credentials.m_bGatewayChallenge.load() ? "true" : "false");
        if (ChallengeIsThePortals()) {
            KOV_DEBUG("Challenge for portal\n");
            // LoginWithChallengeAnswer takes this lock itself and then logs in without it, so this
            // level must be given up first.
            lock.unlock();
            return AnswerPortalChallenge(socket, *answer.challengeCode);
        }
        TakeChallengeAnswer(*answer.challengeCode);
        // Status, preserve and grace are read under the lock, and the branches below work from
        // these values once it is released.
        const int portalStatus = m_portal.Status();
        m_credentials.m_bGatewayChallenge = false;
        const bool preserve = IsInPreserveTunnel();
        const bool grace = IsInRDPGracePeriod(true);
        lock.unlock();
        KOV_DEBUG("portal status is %s. Challenge for gateway.\n",
                  portalStatus == 1 ? "Connected" : (portalStatus == 2 ? "Using cached portal config" : "other"));
        KOV_DEBUG("GetPrelogonStatus() %d, m_userName %s, m_preUsername %s, IsPrelogonRenameAuthFail() %d, "
                  "bInPreserveTunnel %d\n",
                  GetPrelogonStatus(), m_user.m_userName, m_user.m_preUsername,
                  m_discoveryState.IsPrelogonRenameAuthFail() ? 1 : 0, preserve ? 1 : 0);
        // Unlike the credential handler, this one requires a connected VPN before it redoes the
        // rename.
        if (IsVPNConnected() && (grace || preserve || IsUserJustLoginInPrelogon())) {
            KOV_DEBUG("Re-do prelogon tunnel rename\n");
            // The flag covers only the state and user name refresh; it is lowered again before
            // PostTunnelRenameHandling runs.
            m_credentials.m_bTunnelRenameInProgress = true;
            UpdateStateAfterDiscovery();
            if (m_gwList)
                m_gwList->UpdateUsernameToGateway();
            m_credentials.m_bTunnelRenameInProgress = false;
            PostTunnelRenameHandling(socket, grace, preserve);
        } else if (manual) {
            KOV_DEBUG("Processing challenge message. Manual gateway.\n");
            // Raised before the new login so that the gateway user is kept for this answer.
            m_credentials.m_bKeepGatewayUserForChallenge = true;
            m_credentials.m_bManualGatewayChallenge = true;
            ProcessManualSetGateway(&answer, nullptr, true, true);
            m_credentials.m_bManualGatewayChallenge = false;
        } else {
            KOV_DEBUG("Processing challenge message. Non-manual gateway. Set challenge event.\n");
            if (m_hChallengeEvent)
                m_hChallengeEvent->set();
        }
        return SendResponseToClient(socket, KOV_SERVER_STATUS);
    }
    int result = ProcessPortalLogin(socket, 0, 0, 1);
    m_credentials.m_bPortalChallengeInProgress = false;
    return result;
}

// A waiting login is cancelled by waking it through its event. A manual one has no waiting thread,
// so the service itself moves on, to network discovery or, in on-demand mode, to the disconnected
// state.
int CKovMSService::ProcessServerCancelGatewayLogin(int socket, const KovGatewayAnswer& answer) {
    KOV_DEBUG("ServerThread: ProcessServerCancelGatewayLogin\n");
    m_credentials.m_bGatewayChallenge = false;
    const bool manual = answer.manual;
    if (manual)
        KOV_DEBUG("ProcessServerChallenge(): manual is yes.\n");
    m_credentials.m_bKeepGatewayUserForChallenge = false;
    if (manual) {
        KOV_DEBUG("Cancel manual gateway login.\n");
        m_credentials.m_bManualGatewayChallenge = false;
        if (IsOnDemand()) {
            KOV_DEBUG("Skip network discovery for on-demand mode.\n");
            // The state is changed only while the VPN status is 0, so another status is not
            // overwritten by the cancel.
            if (m_dwVpnStatus.load() == 0)
                SetState("Disconnected");
        } else {
            KOV_DEBUG("Set network discover event.\n");
            if (m_hNetworkDiscoverEvent)
                m_hNetworkDiscoverEvent->set();
        }
    } else {
        KOV_DEBUG("Set cancel gateway login event.\n");
        if (m_hGatewayLoginCancelEvent)
            m_hGatewayLoginCancelEvent->set();
    }
    return SendResponseToClient(socket, KOV_SERVER_STATUS);
}
