// The gateway requests the client writes itself (logout, agent messages, the
// DNS registration), each over a fresh TLS connection, and the exchange that
// sends one and reads its HTTP answer.
#include "gateway/CKovGateway.h"

#include <sys/time.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "tunnel/CControlManager.h"
#include "gateway/kov_gateway_record_host.h"
#include "gateway/kov_logout_outcomes.h"
#include "CKovSSL.h"
#include "kov_connect_cancel.h"
#include "kov_server_msg.h"
#include "CObjDB.h"
#include "kov_http_answer.h"
#include "kov_log.h"
#include "kov_secret_mask.h"
#include "kov_form_fields.h"
#include "kov_gateway_text.h"
#include "kov_util.h"
#include "kov_log_text.h"
#include "kov_user_identity.h"
#include "kov_device_identity.h"

namespace {

// Gives the value sent as "clientos" in the logout form. An empty predefined type falls back to
// "WindowsUWP", so the field is never blank for want of a setting.
std::string message_client_os(IKovGatewayRecordHost* host) {
    CString predefined = host->PredefinedOsType();
    return predefined.IsEmpty() ? std::string("WindowsUWP") : std::string(predefined.c_str());
}

// Formats the current time in the machine's local zone, with no zone named in the text. With a
// four-digit year the result is 19 characters, well within the 32-byte buffer. localtime_r fills a
// local struct, so concurrent callers share no state.
std::string local_time_text() {
    time_t now = time(nullptr);
    struct tm local{};
    localtime_r(&now, &local);
    char text[32] = {};
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// The user and domain that a logout names: the pre-logon user, the
// gateway user of before when the grace period ended, else the user of
// the gateway's login (given as loginUser). The domain comes in as the
// gateway's.
void choose_logout_user(IKovGatewayRecordHost* host, bool prelogon, const char* reason, const char* loginUser,
                        std::string& user, std::string& domain) {
    if (prelogon) {
        KOV_INFO("logout in prelogon context\n");
        // The literal name is taken only when the service is disabled and the current user already
        // is "pre-logon"; otherwise the stored pre-logon name decides. If that name also turns out
        // to be "pre-logon", the domain is cleared just the same. Any other name keeps the
        // gateway's domain.
        if (host->Mode().ServiceDisabled() && std::strcmp(host->UserIdentity().GetUserName(), "pre-logon") == 0)
            user = "pre-logon";
        else
            user = host->UserIdentity().GetPreUsername();
        if (user == "pre-logon")
            domain.clear();
    } else if (reason && std::strcmp(reason, "Grace period expires") == 0 && host->UserIdentity().GetPreGatewayUserName()[0]) {
        // The reason is compared as exact, case-sensitive text, so a caller that words it
        // differently ends up with the login user instead. User and domain are replaced together
        // here, because the earlier user may belong to another domain than the gateway's.
        user = host->UserIdentity().GetPreGatewayUserName();
        domain = host->UserIdentity().GetPreGatewayDomain();
        KOV_DEBUG("Use gateway user name %s domain name %s to logout\n", user.c_str(), domain.c_str());
    } else {
        if (reason && std::strcmp(reason, "Grace period expires") == 0)
            KOV_DEBUG("Pre gateway user name is empty\n");
        // Also reached when the grace period expired but no earlier gateway user is stored. The
        // domain stays as the caller passed it in.
        user = loginUser;
    }
}

// The status of a logout answer: gateways name it as a child, as the
// root's attribute or as the root's own text, and any of them counts.
const char* logout_status(kov_obj* root) {
    // The null default tells a missing child from an empty one: an empty "status" child ends the
    // search, and only a missing one leads on to the attribute and then to the root's own text.
    const char* status = kov_obj_get_string(root, "status", nullptr);
    if (!status)
        status = kov_obj_get_tag_attr(root, "status");
    if (!status) {
        // The store keeps an element's own text as a child under its name.
        const char* name = root->text && root->text[0] ? root->text : root->tag;
        // The empty-string defaults matter because Logout hands the result straight to strcmp. A
        // root without any status therefore reads as "not success".
        status = name ? kov_obj_get_string(root, name, "") : "";
    }
    return status;
}

}  // namespace

// Logs the masked request at dump level only. The length logged is that of the real request, not
// of the masked or shortened copy.
void CKovGateway::LogRequest(const char* request) const {
    if (!kov_log_enabled(KOV_LEVEL_DUMP))
        return;
    std::string copy = kov_mask_secrets_for_log(request);
    size_t length = std::strlen(request);
    // The cut comes after the masking, so the masking sees whole fields. A masked copy of 900
    // characters is logged as its first 800 and a newline; one of 802 is logged whole.
    if (copy.size() >= 803)
        copy = copy.substr(0, 800) + "\n";
    KOV_DUMP("Msg length is %d. Sending %s\n", static_cast<int>(length), copy.c_str());
}

// Sends one request over its own connection and waits for the complete answer. Returns 0 with a
// NUL-terminated array in *answer that the caller must free with delete[], or -1. *answer is set
// to null at the start and filled only just before success, so after a failure there is nothing to
// free.
int CKovGateway::SendNReceive(bool skipVerification, const char* request, char** answer, bool logout) {
    KOV_DUMP("entering...\n");
    if (!answer) {
        KOV_ERROR("CKovMSService::SendNReceive(): ppReceivedData is NULL.\n");
        return -1;
    }
    *answer = nullptr;
    if (!request) {
        KOV_ERROR("CKovMSService::SendNReceive(): no request.\n");
        return -1;
    }
    // Each call connects anew, and the unique_ptr deletes the connection object on every return
    // path below.
    std::unique_ptr<CKovSSL> ssl(ConnectSSL(skipVerification, logout));
    if (!ssl) {
        KOV_INFO("ConnectSSL(FALSE) failed\n");
        return -1;
    }
    KOV_DUMP("CKovMSService::SendNReceive(): SSL is connected.\n");
    LogRequest(request);
    // The length comes from strlen, so the request must be text: anything after a NUL byte would
    // not be sent.
    if (ssl->do_send(request, static_cast<uint32_t>(std::strlen(request))) != 0) {
        KOV_ERROR("Error sending message. Returns -1.\n");
        ShowGatewayErrorOnClient("Failed to send message to remote host", 1, nullptr);
        return -1;
    }

    // Without a host the wait is 30 seconds, and the loop also turns a configured zero or negative
    // value into 30.
    const int waitSeconds = m_host ? m_host->Settings().GetReceiveTimeout() : 30;
    KovHttpAnswer http(KOV_GW_MAX_ANSWER);
    char chunk[4097];
    bool first = true;
    for (;;) {
        // The wait is set afresh for each read, so it limits the pause between chunks and not the
        // whole exchange. With 30 seconds, an answer in three chunks may take close to 90.
        timeval wait{waitSeconds > 0 ? waitSeconds : 30, 0};
        int got = ssl->do_recv(chunk, 4096, &wait);
        if (got <= 0) {
            // A failure before the header is complete is also shown to the user; one in the middle
            // of the body is only logged. Both end the exchange, and a partial body is not handed
            // out.
            if (first || !http.HeaderDone()) {
                KOV_ERROR("Error receiving message from '%s'. Goto error.\n", m_pszRemoteHost ? m_pszRemoteHost : "");
                ShowGatewayErrorOnClient("Failed to receive message from remote host", 1, nullptr);
            } else {
                KOV_ERROR("Failed to receive payload.\n");
            }
            kov_wipe_bytes(chunk, sizeof chunk);
            return -1;
        }
        first = false;
        // Taken before Feed so that the header checks below run exactly once, on the chunk that
        // completes the header, however many chunks the header spans.
        const bool headerBefore = http.HeaderDone();
        // Only chunks that arrive after the header was complete are logged here. The bytes are
        // copied into a string because the chunk has no terminating NUL, and the copy is wiped
        // once logged.
        if (headerBefore && kov_log_enabled(KOV_LEVEL_DEBUG)) {
            std::string piece(chunk, static_cast<size_t>(got));
            KOV_DEBUG("Receiving %s\n", kov_log_text(piece.c_str()).c_str());
            kov_wipe_bytes(piece.data(), piece.size());
        }
        KovHttpAnswer::Result result = http.Feed(chunk, static_cast<size_t>(got));
        // Wiped right after parsing and before the result is looked at, so none of the returns
        // below leaves answer bytes in the stack buffer.
        kov_wipe_bytes(chunk, sizeof chunk);
        if (result == KovHttpAnswer::kError) {
            if (http.LengthTooBig())
                KOV_ERROR("Content-Length %s is too big. Goto error.\n", http.RejectedLength().c_str());
            else if (http.Overflow())
                KOV_ERROR("payload(%u) exceeds max. buffer(%u). Goto error.\n",
                          static_cast<unsigned>(http.Body().size() + static_cast<size_t>(got)),
                          static_cast<unsigned>(http.Length()));
            else
                KOV_ERROR("Malformed answer from gateway %s (%s). Goto error.\n", GetHost(), http.Error().c_str());
            return -1;
        }
        if (!headerBefore && http.HeaderDone()) {
            const int status = http.Status();
            const std::string& line = http.StatusLine();
            // Redirects are not followed. They fail like any other status but 200 and differ only
            // in what is logged.
            if (status >= 300 && status < 400) {
                KOV_DEBUG("SendNReceive: HTTP 302 URL redirection received: %s\n", kov_log_text(line).c_str());
                KOV_ERROR("Goto error.\n");
                return -1;
            }
            if (status != 200) {
                KOV_ERROR("HTTP 200 OK not received: %s. Goto error.\n", kov_log_text(line).c_str());
                return -1;
            }
            // The declared length is the only sign of the body's end that the loop knows, so an
            // answer without one could not be completed and is refused here.
            if (!http.HasLength()) {
                KOV_ERROR("Content-Length attribute not found: %s. Goto error.\n", kov_log_text(line).c_str());
                return -1;
            }
            KOV_DUMP("content-length: %u\n", static_cast<unsigned>(http.Length()));
        }
        // Content-Length 0 is met as soon as the header is done, which gives the caller an empty
        // string, not null.
        if (http.HeaderDone() && http.Body().size() == http.Length())
            break;
    }
    std::string& body = http.Body();
    char* copy = new (std::nothrow) char[body.size() + 1];
    if (!copy) {
        KOV_ERROR("failed to allocate memory for payload. Length %d.\n", static_cast<int>(body.size()));
        return -1;
    }
    // The extra byte holds the terminator, since callers treat the answer as a C string.
    std::memcpy(copy, body.data(), body.size());
    copy[body.size()] = '\0';
    *answer = copy;
    return 0;
}

// Returns 0 when the gateway confirms the logout, and also when there is nothing to do: not logged
// in, or no cookie left. Everything else gives -1. A transport or parse failure leaves m_bLoggedIn
// set, so a later call can try again, while a refusal by the gateway clears it.
int CKovGateway::Logout(const char* reason) {
    if (!m_host)
        return -1;
    // A gateway that was logged in is logged out also after a cancelled
    // connect, within bounded waits.
    KovConnectCancelExemption logout_after_cancel;
    // Comes before the early returns below, so the serial is raised even when no request is sent.
    m_host->DiscoveryTrigger().RaiseSerial();
    if (!m_bLoggedIn) {
        KOV_DEBUG("CKovMSService::Logout(): Gateway %s not log in yet.\n", GetHost());
        return 0;
    }
    const char* remote = m_bUseIpv6 ? m_szRemoteHostV6 : m_pszRemoteHost;
    if (!remote || !remote[0]) {
        KOV_ERROR("CKovMSService::Logout(): remote host is empty.\n");
        return -1;
    }
    KovPlainCookie cookie;
    if (!GetAuthCookie(cookie)) {
        KOV_DEBUG("CKovMSService::Logout(): Gateway %s has already been logged out.\n", GetHost());
        return 0;
    }
    // A stop tells the user when a gateway did not confirm its logout.
    KovLogoutOutcomeNote outcome(m_host->LogoutOutcomes(), GetHost());

    std::string user;
    std::string domain = m_szDomain;
    // Must be worked out, and the user chosen, before the pre-logon name is overwritten further
    // down; otherwise this request would name the new user in place of the stored one.
    const bool prelogon = m_host->Mode().UserJustLoggedOnOrOffInPrelogon(m_host->UserIdentity().GetUserName(), m_host->UserIdentity().GetPreUsername());
    choose_logout_user(m_host, prelogon, reason, bUseCCUser ? m_szCCUserName : m_userName, user, domain);
    const char* portal = m_pszPortal ? m_pszPortal : "";
    KOV_INFO("logout: user=%s, portal=%s, gateway=%s, domain=%s, computerName=%s\n", user.c_str(), portal,
             GetHost(), domain.c_str(), m_host->DeviceIdentity().GetComputerName());

    KovFormBody form;
    form.Add("user", user).Add("portal", portal).Add("authcookie", cookie.text).Add("domain", domain);
    form.Add("computer", m_host->DeviceIdentity().GetComputerName()).Add("os-version", m_host->DeviceIdentity().GetOsVersion());
    form.Add("clientos", message_client_os(m_host));
    KovSecretText body(form.Join());
    // The cookie now lives on in the joined body. Each holder is wiped once the next one has its
    // copy: cookie, then body, then the request after the last try.
    cookie.Wipe();
    if (prelogon) {
        m_host->UserIdentity().SetPreUsername(m_host->UserIdentity().GetUserName());
        m_host->UserIdentity().SetPreUsernameRaw(m_host->UserIdentity().GetUserNameRaw());
    }
    const char* host = m_bHostIsName ? GetHost() : remote;
    // Content-Length counts the joined body in bytes, so the body must not change after this
    // point.
    KovSecretText request("POST /ssl-vpn/logout.esp? HTTP/1.1\r\nAccept: */*\r\nContent-Length: " +
                       std::to_string(body.text.size()) +
                       "\r\nContent-Type: application/x-www-form-urlencoded\r\nHost: " + host +
                       "\r\nUser-Agent: " + m_host->DeviceIdentity().GetUserAgent().c_str() + "\r\n\r\n" + body.text);
    KOV_DEBUG("Logout parameter is %s\n", kov_mask_secrets_for_log(body.text.c_str()).c_str());
    body.Wipe();

    char* answer = nullptr;
    const auto start = std::chrono::steady_clock::now();
    // Read once, so that the first try and the retry connect with the same setting.
    const bool skip = !IsServerCertVerified();
    int rc = SendNReceive(skip, request.text.c_str(), &answer, true);
    if (rc != 0) {
        KOV_INFO("Logout: SendNReceive() failed\n");
        auto elapsed = std::chrono::steady_clock::now() - start;
        // Only a quick failure is worth a second try. One after 0.5 seconds sleeps a second and
        // retries, one after 2.5 seconds retries at once, and one after 3.5 seconds gives up,
        // which keeps the whole logout short.
        if (elapsed > std::chrono::seconds(3)) {
            KOV_DEBUG("Logout failed, no need retry\n");
            m_host->EventLog().Error("User could not be logged out of Gateway %s.\n", GetHost());
            return -1;
        }
        if (elapsed < std::chrono::seconds(2))
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        KOV_DEBUG("Retry logout\n");
        // Blanks the last error before the second try, so an error set by the first does not
        // outlast a retry that works.
        m_host->AgentNotifier().SetLastError("", 0, nullptr, nullptr);
        // Reusing the pointer leaks nothing, since the failed first call left it null.
        rc = SendNReceive(skip, request.text.c_str(), &answer, true);
        if (rc != 0) {
            KOV_DEBUG("Logout retry failed\n");
            m_host->EventLog().Error("User could not be logged out of Gateway %s.\n", GetHost());
            return -1;
        }
    }
    // Not earlier, because the retry sends the same text again.
    request.Wipe();
    m_host->EventLog().Info("User was logged out of Gateway %s.\n", GetHost());
    m_host->NoteLogoutTime(static_cast<int64_t>(time(nullptr)), reason);

    // Takes over the new[] array for all returns below. It is declared before the document, so the
    // text is freed only after the document is destroyed.
    std::unique_ptr<char[]> owned(answer);
    if (!answer) {
        KOV_ERROR("CKovMSService::Logout(): failed to get response from gateway %s\n", GetHost());
        return -1;
    }
    KOV_DUMP("Logout response: %s\n", kov_log_text(answer).c_str());
    CObjDB doc;
    if (!doc.SetDoc(answer) || !doc.GetRootNode()) {
        KOV_ERROR("Failed to parse response: %s\n", kov_log_text(answer).c_str());
        KOV_ERROR("CKovMSService::Logout(): failed to parse response. Gateway: %s. Message: %s\n", GetHost(),
                  kov_log_text(answer).c_str());
        return -1;
    }
    kov_obj* root = doc.GetRootNode();
    const char* status = logout_status(root);
    // Just these two spellings count; "SUCCESS" would be handled as a refusal.
    if (std::strcmp(status, "success") == 0 || std::strcmp(status, "Success") == 0) {
        m_bLoggedIn = 0;
        outcome.Confirmed();
        KOV_DEBUG("Logged out gateway %s\n", GetHost());
        // Copied into members because the document goes away on return. They are filled before the
        // client is notified, as that call is given this gateway. Without a "saml-logout-status"
        // the status is empty and no message goes out.
        m_saml.logoutStatus = kov_obj_get_string(root, "saml-logout-status", "");
        m_saml.logoutMethod = kov_obj_get_string(root, "saml-logout-method", "");
        m_saml.logout = kov_obj_get_string(root, "saml-logout", "");
        if (!m_saml.logoutStatus.IsEmpty()) {
            KOV_DEBUG("Saml logout %s, status %s, method %s\n", GetHost(),
                      kov_log_text(m_saml.logoutStatus.c_str()).c_str(),
                      kov_log_text(m_saml.logoutMethod.c_str()).c_str());
            m_host->AgentNotifier().SendResponseToClient(0, KOV_SERVER_SAML_LOGOUT, this);
        }
        return 0;
    }
    KOV_INFO("failed to logout from gateway %s, error: %s, original msg: %s\n", GetHost(),
             kov_log_text(kov_obj_get_string(root, "error", "")).c_str(), kov_log_text(answer).c_str());
    // A refused logout still ends the login on this side, so the next Logout call returns 0 early
    // without asking the gateway again.
    m_bLoggedIn = 0;
    return -1;
}

// Returns 1 when the gateway answered with HTTP 200 and a complete body, else 0, the reverse of
// SendNReceive's convention. The answer's content is only logged and does not affect the result. A
// null message is sent as empty, but a null timestamp or comment stops the call.
int CKovGateway::SendMessageToGateway(const char* message, const char* timestamp, const char* comment) {
    if (!timestamp) {
        KOV_ERROR("pcszTime is NULL.\n");
        return 0;
    }
    if (!comment) {
        KOV_ERROR("pcszComment is NULL.\n");
        return 0;
    }
    if (!m_host)
        return 0;
    KovPlainCookie cookie;
    GetAuthCookie(cookie);
    std::string clientIp = m_szClientIP;
    std::string clientIpv6 = m_szClientIPv6;
    // The global is read once, so the test and the call use the same pointer.
    CControlManager* manager = g_controlManager;
    if (manager && m_host->AgentNotifier().IsVPNConnected()) {
        CString ipv4;
        CString ipv6;
        // While the VPN is connected, the tunnel's current addresses replace the stored ones, both
        // together. Any result but 1 keeps the stored pair.
        if (manager->GetLocalAddress(&ipv4, &ipv6) == 1) {
            clientIp = ipv4.c_str();
            clientIpv6 = ipv6.c_str();
        }
    }
    const char* user = bUseCCUser ? m_szCCUserName : m_userName;
    KovFormBody form;
    form.Add("user", user).Add("portal", m_pszPortal ? m_pszPortal : "").Add("authcookie", cookie.text);
    cookie.Wipe();
    form.Add("client-ip", clientIp).Add("client-ipv6", clientIpv6).Add("timestamp", timestamp);
    form.Add("message", message ? message : "").Add("comment", comment);
    KovSecretText body(form.Join());
    KovSecretText request("POST /ssl-vpn/agentmessage.esp HTTP/1.1\r\nAccept: */*\r\nContent-Length: " +
                       std::to_string(body.text.size()) +
                       "\r\nConnection: Keep-Alive\r\nContent-Type: application/x-www-form-urlencoded\r\nHost: " +
                       (m_pszRemoteHost ? m_pszRemoteHost : "") + "\r\nUser-Agent: " +
                       m_host->DeviceIdentity().GetUserAgent().c_str() + " \r\n\r\n" + body.text);
    body.Wipe();
    char* answer = nullptr;
    if (SendNReceive(!IsServerCertVerified(), request.text.c_str(), &answer, false) != 0) {
        KOV_ERROR("SendNReceive failed. Returns FALSE.\n");
        return 0;
    }
    std::unique_ptr<char[]> owned(answer);
    KOV_DEBUG("sent %s message to gateway %s. Response %s\n", message ? message : "", GetHost(),
              kov_log_text(answer).c_str());
    return 1;
}

// Builds a comment from host name, domain and client addresses and sends it as an "nsupdate" agent
// message. Nothing is sent without a domain, and the outcome is not reported to the caller.
void CKovGateway::SendNsUpdate() {
    if (!m_host)
        return;
    CString domain = m_host->DeviceIdentity().GetNsUpdateDomain();
    if (domain.IsEmpty()) {
        KOV_DEBUG("CKovGateway::SendNsUpdate() try again.\n");  // the setting, read again
        domain = m_host->DeviceIdentity().GetNsUpdateDomain();
    }
    if (domain.IsEmpty()) {
        KOV_DEBUG("CKovGateway::SendNsUpdate() domain empty, not send nsupdate.\n");
        return;
    }
    std::string timestamp = local_time_text();
    std::string comment = std::string("hostname: ") + m_host->DeviceIdentity().GetComputerName() + ", domain: " + domain.c_str() +
                          ", client-ip: " + m_szClientIP + ", client-ipv6: " + m_szClientIPv6;
    KOV_DEBUG("CKovGateway::SendNsUpdate() send nsupdate %s.\n", comment.c_str());
    SendMessageToGateway("nsupdate", timestamp.c_str(), comment.c_str());
}
