// Replies to the agent: every answer and notification is one "response"
// document built from the service's state and the kind's own fields.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <sys/socket.h>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "kov_reply_words.h"
#include "tunnel/CControlManager.h"
#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "service/CKovListener.h"
#include "service/CKovMSService.h"
#include "tunnel/CKovMSVpn.h"
#include "config/CKovPortalCfg.h"
#include "CKovRegKey.h"
#include "CObjDB.h"
#include "CTranslate.h"
#include "kov_log.h"
#include "kov_md5.h"
#include "kov_password.h"
#include "kov_secret_mask.h"
#include "kov_server_msg.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/printable_text.h"
#include "kov_os_types.h"

namespace {

// Builds replies to the agent as XML text and delivers them. SendResponseToClient decides whether
// a reply may go out, SendResponseToClientReal has BuildResponseText make the text and picks
// listener or socket, and SendResponseOnSocket frames it. Building is more than a read: it may
// clear or set the service's last error. Shared state is read under the request lock for all but
// three kinds, and the lock is released before the kind's own elements are added. Texts of the
// HTTPS request kind stay out of the log and are wiped after use.
constexpr unsigned char kFipsMarker[8] = {0x12, 0x10, 0x11, 0x18, 0x20, 0x23, 0x30, 0x37};
// Stands for "no name" in the stored user; replies send an empty user-name in its place.
constexpr char kEmptyUserName[] = "___empty_username___";

// Lists the kinds a headless service refuses to send. A new kind is let through unless it is added
// here.
bool headless_refused_kind(int kind) {
    switch (kind) {
    case KOV_SERVER_PORTAL:
    case KOV_SERVER_PORTAL_CERTIFICATE_VERIFICATION:
    case KOV_SERVER_USER_CREDENTIAL:
    case KOV_SERVER_SAML_PRE_LOGIN:
    case KOV_SERVER_SAML_LOGOUT:
    case KOV_SERVER_CHALLENGE:
    case KOV_SERVER_MFA_NOTIFICATION:
        return true;
    default:
        return false;
    }
}

// On these OS types replies go to the listener in this process, and the socket number is not used.
bool in_process_os(int osType) {
    return osType == KOV_OS_TYPE_UWP || osType == KOV_OS_TYPE_IOS || osType == KOV_OS_TYPE_CHROME;
}

// Type 8 is a known value without a word of its own, so it gives "unknown" without the error line;
// other unlisted values log it. The words share the username-type element with those of
// add_user_elements, so keep the two in step.
const char* gateway_user_type_text(int type) {
    switch (type) {
    case 0: return "regular";
    case 1: return "sso";
    case 2: return "cc";
    case 3: return "kerborse";
    case 4: return "saml";
    default:
        if (type != 8)
            KOV_ERROR("GetGatewayUserType error\n");
        return "unknown";
    }
}

// One reply under construction: the document and the parsed subtrees it
// borrows (kept until the text is printed).
class ReplyDocument {
public:
    explicit ReplyDocument(kov_mem_stats* stats) : doc_(stats, "response") {}

    // Check this before using the other methods, which work on the root node.
    bool ok() const { return doc_.GetRootNode() != nullptr; }
    kov_obj* root() const { return doc_.GetRootNode(); }

    void Set(const char* name, const char* text) {
        CObj(doc_.GetRootNode()).SetString(name, text);
    }
    void Set(const char* name, const CString& text) { Set(name, text.c_str()); }
    void SetNumber(const char* format, const char* name, long long value) {
        char text[32];
        kov_snprintf(text, sizeof text, format, value);
        Set(name, text);
    }
    void SetUnsigned64(const char* name, uint64_t value) {
        char text[32];
        kov_snprintf(text, sizeof text, "%" PRIu64, value);
        Set(name, text);
    }

    // Adds the root subtree of the XML text under name; false when the text
    // does not parse (error text in error).
    CKovMSService::SubtreeResult AddSubtree(const char* name, const char* text, std::string& error) {
        using Result = CKovMSService::SubtreeResult;
        // The text's own root element is dropped and only its children move under name:
        // <a><b>1</b></a> added as x gives an x that holds b.
        auto parsed = std::make_unique<CObjDB>(doc_.GetStats());
        if (!parsed->SetDoc(text)) {
            error = parsed->GetErrorText();
            return Result::invalid;
        }
        if (!parsed->GetRootNode()) {
            error = "no root element";
            return Result::noRoot;
        }
        kov_obj* node = kov_obj_add_attribute_back(root(), name, nullptr);
        CObjIter it;
        if (!node || !it.Init(parsed->GetRootNode())) {
            error = "out of memory";
            return Result::invalid;
        }
        const char* key = nullptr;
        kov_obj* child = nullptr;
        while (it.Next(&key, &child) == 0)
            _kov_obj_insert_attribute(node, key, child);
        // The new node now holds children that belong to the parsed document, so that document
        // must live until the reply is printed.
        borrowed_.push_back(std::move(parsed));
        return Result::added;
    }

    const kov_obj* FindChild(const char* name) const { return kov_obj_get_value(root(), name); }

private:
    CObjDB doc_;
    std::vector<std::unique_ptr<CObjDB>> borrowed_;
};

// The statistics and addresses of the current tunnel (zeros and empty
// without one), copied under the tunnel lock.
void copy_tunnel_state(KovVpnStatistics& stats, CString& vifIPv4, CString& vifIPv6) {
    // Without a manager or a tunnel the outputs are not touched, so the caller must pass them in
    // zeroed and empty.
    if (CControlManager* manager = g_controlManager) {
        manager->WithTunnel([&](CKovMSVpn* vpn) {
            if (!vpn)
                return;
            stats = vpn->GetStatistics();
            vifIPv4 = vpn->m_strVifIPv4;
            vifIPv6 = vpn->m_strVifIPv6;
        });
    }
}

// The elements of a reply that describe the connected tunnel.
void add_tunnel_elements(ReplyDocument& reply, CKovMSService& service, KovConnectNotes& notes, const CKovGateway& best,
                         const KovVpnStatistics& stats, const CString& vifIPv4, const CString& vifIPv6) {
    int64_t now = static_cast<int64_t>(time(nullptr));
    reply.SetNumber("%u", "uptime", static_cast<unsigned>(now - notes.StartClock(now)));
    reply.SetUnsigned64("byte-received", stats.bytesReceived);
    reply.SetUnsigned64("byte-sent", stats.bytesSent);
    reply.SetUnsigned64("packet-received", stats.packetsReceived);
    reply.SetUnsigned64("packet-sent", stats.packetsSent);
    reply.SetUnsigned64("incorrect-packet-received", stats.incorrectPacketsReceived);
    reply.SetUnsigned64("incorrect-packet-sent", stats.incorrectPacketsSent);
    if (best.m_bUseIpv6)
        reply.Set("server-ipv6", best.m_szRemoteHostV6);
    else
        reply.Set("server-ip", best.m_pszRemoteHost ? best.m_pszRemoteHost : "");
    // A port of its own tells the gateway from another at the same address.
    if (best.m_nPort != 0 && best.m_nPort != 443)
        reply.SetNumber("%lld", "server-port", best.m_nPort);
    reply.Set("local-ip", vifIPv4.c_str());
    reply.Set("local-ipv6", vifIPv6.c_str());
    reply.SetNumber("%u", "connect-mode", service.Mode().ConnectMode());
}

// The user's name and the kind of login, for replies other than the one
// about the gateway's credentials.
void add_user_elements(ReplyDocument& reply, CKovMSService& service) {
    const char* domain = service.m_user.GetDomainNameRaw();
    const char* name = service.m_user.GetUserNameRaw();
    CString user;
    // With domain CORP and user ann the reply says CORP\ann; with SSO, or without a domain, it
    // says ann.
    if (domain[0] && !service.m_credentials.IsUsingSso())
        user.Format("%s\\%s", domain, name);
    else
        user = name;
    reply.Set("user-name", user == kEmptyUserName ? "" : user.c_str());
    const char* type = "regular";
    // The first match wins, in the same order as GetPortalUserType. SAML is judged differently
    // here: it needs a SAML login in progress and does not count in pre-logon.
    if (service.m_signIn.PortalKerberos())
        type = "kerborse";
    else if (service.m_signIn.PortalAutosubmit())
        type = "cc";
    else if (service.m_credentials.IsUsingSso())
        type = "sso";
    else if (service.m_signIn.PortalSaml().InSamlLogin() && !service.IsInPrelogon())
        type = "saml";
    else if (service.IsPortalCasAuth())
        type = "cas";
    reply.Set("username-type", type);
}

}  // namespace

const char* CKovMSService::GetPortalStatusText(int code) const {
    return KovPortal::StatusText(code, m_portalNotices.Invalid());
}

// Returns -1 for a refused or failed reply. A 0 does not prove delivery: a reply without a socket
// is dropped with 0 on OS types that are not served in process.
int CKovMSService::SendResponseToClient(int socket, int kind, CKovGateway* gateway) {
    if (IsHeadlessMode() && headless_refused_kind(kind)) {
        KOV_ERROR("HeadlessMode can't send message (%s) to QvA. Admin should verify portal config.\n",
                  kov_server_msg_name(kind));
        return -1;
    }
    // The control manager is not created here: a reply sent while the
    // manager is being released (the service's stop) would leave a new one
    // behind. Without one this platform's OS type holds.
    CControlManager* manager = g_controlManager;
    // UWP is one of the in-process types, so without a manager the reply goes to the listener,
    // even if a socket was given.
    int osType = manager ? manager->GetOsType() : KOV_OS_TYPE_UWP;
    if (socket != 0 || in_process_os(osType))
        return SendResponseToClientReal(socket, kind, gateway, osType);
    KOV_INFO("return without process!!!! socket=%d, os=%d\n", socket, osType);
    return 0;
}

void CKovMSService::AddServerCertErrorsToResponse(kov_obj* root) {
    if (!root) {
        KOV_ERROR("root is NULL\n");
        return;
    }
    char text[16];
    kov_snprintf(text, sizeof text, "%d", m_certificates.PortalCertificateError());
    CObj(root).SetString("error-code", text);
}

// Writes to the dump log; name is only the label on each line. Length limits how much of the text
// is used, which lets the caller keep a tail out of the log.
void CKovMSService::WriteDebugFile(const char* name, const char* text, size_t length) {
    if (!name || !text) {
        KOV_ERROR("invalid parameter.\n");
        return;
    }
    // Masking and cutting copy the whole text, so they are skipped when the level is off.
    if (!kov_log_enabled(KOV_LEVEL_DUMP))
        return;
    // Masking runs on the whole text before it is cut, so a piece boundary cannot split a value
    // that is still to be masked.
    std::string masked =
        kovplatform::printable_xml(kov_mask_secrets_for_log(std::string(text, strnlen(text, length)).c_str()));
    // A log line holds 2047 bytes of text: the line's prefix (thread, time
    // stamp, level and source line, at most kLinePrefix bytes), then
    // "\n<name>_output: <piece>\n". Each piece leaves room for all of it, so
    // nothing is cut and every line ends with its newline.
    constexpr size_t kLineText = 2047;
    constexpr size_t kLinePrefix = 64;
    constexpr size_t kFrame = 1 + sizeof "_output: " - 1 + 1;
    constexpr size_t kMinPiece = 35;
    const size_t nameLength = std::strlen(name);
    const size_t used = kLinePrefix + kFrame + nameLength;
    // Example: the label "ResponseToClient.txt" has 20 characters, so used is 64 + 11 + 20 = 95
    // and a piece holds 1952. A very long label would leave little or nothing, and the subtraction
    // could wrap around; kMinPiece then applies.
    const size_t piece = used + kMinPiece < kLineText ? kLineText - used : kMinPiece;
    // A row cut into pieces: each piece after the first starts with the
    // mark, so that it does not read as a row of its own.
    constexpr char kCut[] = "... ";
    constexpr size_t kCutLength = sizeof kCut - 1;
    // One line of the text at a time: its line breaks are the dump's layout
    // and a log argument's line break would be escaped.
    for (size_t row = 0; row < masked.size();) {
        // Without a further line break find gives npos, and min turns that into the end of the
        // text. An empty row writes no line.
        const size_t rowEnd = std::min(masked.find('\n', row), masked.size());
        for (size_t at = row; at < rowEnd;) {
            const bool first = at == row;
            // Later pieces give up 4 characters to the mark: a row of 4000 is written as 1952,
            // 1948 and 100.
            const size_t length = std::min(first ? piece : piece - kCutLength, rowEnd - at);
            KOV_DUMP("\n%s%s%s%s\n", name, "_output: ", first ? "" : kCut, masked.substr(at, length).c_str());
            at += length;
        }
        row = rowEnd + 1;
    }
}

// Returns an empty string when the document cannot be created or printed, which the caller treats
// as failure.
std::string CKovMSService::BuildResponseText(int kind, CKovGateway* gateway) {
    // These three kinds are built without m_csRequest, so for them the state read below is not
    // guarded by it.
    const bool takeLock = kind != KOV_SERVER_LOCK_DOWN_NOTIFICATION && kind != KOV_SERVER_MFA_NOTIFICATION &&
                          kind != KOV_SERVER_SP_EXTENSION;
    std::unique_lock<CKovRequestLock> request(m_csRequest, std::defer_lock);
    if (takeLock)
        request.lock();

    // Tunnel statistics and addresses of the current tunnel (zeros and empty
    // without one), copied under the tunnel lock.
    KovVpnStatistics stats{};
    CString vifIPv4;
    CString vifIPv6;
    // The tunnel lock is taken while the request lock is held; code that needs both must keep this
    // order or risk a deadlock. One copy serves the whole reply, so its status, protocol and
    // counters belong to the same moment.
    copy_tunnel_state(stats, vifIPv4, vifIPv6);

    ReplyDocument reply(GetMemStats());
    if (!reply.ok())
        return std::string();
    reply.Set("type", kov_server_msg_name(kind));

    CString gatewayStatus;
    // These three kinds carry only the type and their own elements, and building them leaves the
    // last error alone.
    const bool common = kind != KOV_SERVER_REPORT_ISSUE && kind != KOV_SERVER_DIAGNOSTIC_RESULT &&
                        kind != KOV_SERVER_COLLECT_DEBUG_LOG;
    if (common) {
        // Restoring outranks connected: a tunnel that is both reports "Restoring VPN Connection"
        // as status but still names its protocol.
        reply.Set("status", stats.restoring ? "Restoring VPN Connection"
                                           : (stats.connected ? "Connected" : "Disconnected"));
        reply.Set("protocol", stats.connected ? (stats.sslTunnel ? "SSL" : "IPSec") : "");
        reply.SetNumber("%d", "portal-config-version", m_portalNotices.ConfigVersion());

        // Last-error updates.
        if (stats.connected && !stats.restoring)
            SetLastError("", 0, nullptr, nullptr);
        // On the internal network with discovery finished no tunnel is needed, so an old error is
        // cleared here too.
        if (m_location.Kind() == KOV_NETWORK_INTERNAL && m_discoveryState.IsNetworkDiscoverDone() &&
            IsNetworkDiscoverReadyEvent() && !stats.restoring)
            SetLastError("", 0, nullptr, nullptr);
        // The last error must be settled before the "error" element reads it further down. A
        // portal reply replaces it only if an error is pending; otherwise the present one stays.
        if (kind == KOV_SERVER_INVALID_GATEWAY_CREDENTIAL) {
            SetLastError("", 0, nullptr, nullptr);
        } else if (kind == KOV_SERVER_PORTAL) {
            if (CString pending = m_portalNotices.TakePendingError(); !pending.IsEmpty())
                SetLastError(pending.c_str(), 0, nullptr, nullptr);
        }

        CString mustShow;
        bool mustShowInfo = false;
        m_connectNotes.TakeMustShowError(mustShow, mustShowInfo);
        reply.Set("error-must-show", mustShow);
        reply.Set("error-must-show-level", mustShowInfo ? "info" : "error");
        reply.Set("error", GetLastError());

        // Tunnel elements need both a connection and a best gateway; m_gwList may be null.
        CKovGateway* best = m_gwList ? m_gwList->m_pBestGateway : nullptr;
        if (stats.connected && best)
            add_tunnel_elements(reply, *this, m_connectNotes, *best, stats, vifIPv4, vifIPv6);
        reply.Set("product-version", m_device.m_strProductVersion);
        reply.Set("product-code", m_device.m_strProductCode);
        reply.Set("portal-status", GetPortalStatusText(m_portal.Status()));
        // Why the cached configuration serves this connect.
        if (m_portal.Status() == 2 && !m_portalStage.savedConfigCause.empty())
            reply.Set("saved-config-cause", m_portalStage.savedConfigCause.c_str());

        // A prompt for the gateway's credentials names the gateway's user and login type; other
        // replies describe the portal's user.
        if (kind == KOV_SERVER_INVALID_GATEWAY_CREDENTIAL) {
            reply.Set("user-name", std::strcmp(m_user.m_gatewayUser, kEmptyUserName) == 0 ? "" : m_user.m_gatewayUser);
            reply.Set("username-type", gateway_user_type_text(m_user.m_nGatewayUserType));
        } else {
            add_user_elements(reply, *this);
        }
        // The element is left out unless the number of days is positive.
        if (const int days = m_portalNotices.TakePasswordExpiryDays(); days > 0)
            reply.SetNumber("%d", "passwd-expire-days", days);
        reply.Set("state", GetState());
        reply.Set("check-version", yes_no(m_connectNotes.TakeVersionCheck()));
        reply.Set("portal", GetPortal());
        reply.Set("discover-ready", yes_no(IsNetworkDiscoverReadyEvent()));
        if (const CString mdm = m_portalNotices.MdmAddress(); !mdm.IsEmpty()) {
            reply.Set("mdm-is-enabled", "yes");
            reply.Set("mdm-address", mdm);
        } else {
            reply.Set("mdm-is-enabled", "no");
        }
    }
    // Collected while the request lock is still held and handed to AddKindElements below, which
    // runs without it.
    if (kind == KOV_SERVER_STATUS && m_gatewayChoice.ListedInStatus() && m_gwList)
        m_gwList->AddGatewayStatus(gatewayStatus);
    // The kinds built without the lock do not own it, and unlocking a unique_lock that owns
    // nothing throws.
    if (request.owns_lock())
        request.unlock();

    // ReplyDocument is local to this file, so the member gets the root node and a callback for
    // subtrees. The callback refers to reply and must not be kept after the call.
    AddKindElements(reply.root(), kind, gateway, gatewayStatus,
                    [&reply](const char* name, const char* text, std::string& error) {
                        return reply.AddSubtree(name, text, error);
                    });

    char* text = nullptr;
    uint32_t length = 0;
    if (kov_obj_xml_print_to_buf(GetMemStats(), reply.root(), &text, &length) != 0 || !text)
        return std::string();
    // The printed length counts the closing NUL, which the string must not contain; the test keeps
    // a length of 0 from wrapping around.
    std::string out(text, length ? length - 1 : 0);
    // The print buffer is wiped before it is freed. The copy in out is wiped by
    // SendResponseToClientReal after sending.
    if (kind == KOV_SERVER_HTTPS_REQUEST)
        kov_wipe_bytes(text, length);
    kov_obj_xml_free_buf(GetMemStats(), text, length);
    return out;
}

// Returns -1 when no text could be built, otherwise the result of the listener or the socket.
// Without a listener the result is 0.
int CKovMSService::SendResponseToClientReal(int socket, int kind, CKovGateway* gateway, int osType) {
    std::string text = BuildResponseText(kind, gateway);
    if (text.empty())
        return -1;
    if (kind != KOV_SERVER_HTTPS_REQUEST) {
        size_t copy = text.size();
        // The log copy of this kind ends just before <passcode>; the client still gets the full
        // text.
        if (kind == KOV_SERVER_HIP) {
            size_t passcode = text.find("<passcode>");
            if (passcode != std::string::npos)
                copy = passcode;
        }
        WriteDebugFile("ResponseToClient.txt", text.c_str(), copy);
    }

    int result = -1;
    if (in_process_os(osType)) {
        CKovListener* listener = GetListener();
        result = listener ? listener->SendResponse(text.c_str()) : 0;
        KOV_DUMP("Send response to client with result %d\n", result);
    } else {
        result = SendResponseOnSocket(socket, kind, text);
    }
    // Wipes the text on both delivery paths, also when sending failed.
    if (kind == KOV_SERVER_HTTPS_REQUEST)
        kov_wipe_bytes(text.data(), text.size());
    return result;
}

// Sends one frame: 16 bytes of header, then the payload. For a text of 100 characters plainLength
// is 101, the buffer takes 101 + 272 + 16 = 389 bytes, and 373 of them are left for the payload.
int CKovMSService::SendResponseOnSocket(int socket, int kind, std::string& text) {
    const int plainLength = static_cast<int>(text.size()) + 1;  // with the NUL
    std::vector<unsigned char> buffer;
    try {
        buffer.assign(static_cast<size_t>(plainLength) + 272 + 16, 0);
    } catch (const std::bad_alloc&) {
        KOV_ERROR("Failed to allocate memory for send buf. Size %d.\n", plainLength + 272);
        return -1;
    }
    int payloadLength = 0;
    if (kind == KOV_SERVER_FIPS_INITIALIZATION_STATUS) {
        // This kind does not pass through the channel's encryption: the 8 marker bytes and the
        // plain text form the payload, 8 + 101 = 109 bytes in the example above.
        std::memcpy(buffer.data() + 16, kFipsMarker, sizeof kFipsMarker);
        std::memcpy(buffer.data() + 16 + sizeof kFipsMarker, text.c_str(), static_cast<size_t>(plainLength));
        payloadLength = plainLength + static_cast<int>(sizeof kFipsMarker);
    } else {
        // Goes in as the room after the header and comes back as the encrypted length, which the
        // header and the send loop use.
        payloadLength = static_cast<int>(buffer.size()) - 16;
        int rc = m_translateChannel->enc_safe(reinterpret_cast<const unsigned char*>(text.c_str()), plainLength,
                                              buffer.data() + 16, &payloadLength);
        // Cleaned before rc is looked at, so a failed encryption does not leave the plain text
        // behind.
        if (kind == KOV_SERVER_HTTPS_REQUEST)
            kov_clean_password(text.data(), text.size());
        if (rc != 0) {
            KOV_ERROR("SendResponseToClient: Failed to encrypt data\n");
            return -1;
        }
    }
    // The header is the payload length in decimal, padded with zero bytes: 109 is sent as three
    // digits and 13 zeros. The seventeenth byte gives the terminating NUL room and is not sent.
    char header[17] = {};
    kov_snprintf(header, sizeof header, "%d", payloadLength);
    std::memcpy(buffer.data(), header, 16);
    const size_t total = 16 + static_cast<size_t>(payloadLength);
    {
        // Held for the whole frame, since send may take only part of it at a time; otherwise the
        // pieces of two replies could mix on the socket.
        std::lock_guard lock(m_csAgentSend);
        size_t sent = 0;
        while (sent < total) {
            // MSG_NOSIGNAL makes a closed connection an error return here instead of a SIGPIPE,
            // which by default ends the process.
            ssize_t n = ::send(socket, buffer.data() + sent, total - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            // Part of the frame may already have gone out when this returns -1.
            if (n <= 0) {
                KOV_ERROR("Failed to send %u bytes to client\n", static_cast<unsigned>(total));
                return -1;
            }
            sent += static_cast<size_t>(n);
        }
    }
    if (kind == KOV_SERVER_DIAGNOSTIC_RESULT)
        KOV_DEBUG("Send diagnostic result to client with %d%% progress\n", m_diag.status.Progress());
    else if (kind == KOV_SERVER_STATUS)
        KOV_DUMP("Send response to client for request %s\n", kov_server_msg_name(kind));
    else
        KOV_DEBUG("Send response to client for request %s\n", kov_server_msg_name(kind));
    return 0;
}

bool CKovMSService::IsNetworkDiscoverReadyEvent() const {
    return m_discoveryTrigger.Ready();
}
