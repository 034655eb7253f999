// The HTTPS transport of the portal and gateway exchanges: one form-encoded
// POST over the platform HTTP client, with the client certificate chosen by
// the CA names the server sends, the server-certificate policy and the
// receive time-out; failures leave the certificate errors and codes that the
// callers turn into messages.
//
// Certificate policy: a strict request accepts only a verified certificate.
// A lenient one lets pass only the certificate that the user accepted after
// a request refused it, in this connect, for the faults the user was shown
// of those a user may accept (an untrusted issuer, another name, outside its
// validity period); else the certificate that a strict request verified for
// that server, also when untrusted or wrongly named. Every other condition
// (revoked, wrong usage, ...) always refuses.
// Verified means by the system's and the private store's CAs and, for the
// portal and its gateways, by the portal's saved root CAs too: the CAs the
// certificate check before the request trusts.
#include <cstring>
#include <strings.h>
#include <string_view>
#include <new>
#include <string>

#include "gateway/CKovGateway.h"
#include "service/win10/CKovMSServiceWin10.h"
#include "kov_connect_cancel.h"
#include "kov_connect_causes.h"
#include "kov_unanswered_names.h"
#include "kov_host_text.h"
#include "kov_log.h"
#include "kov_name_utils.h"
#include "kov_profile_trust.h"
#include "kov_util.h"
#include "kovplatform/http_client.h"
#include "kovplatform/printable_text.h"
#include "kovplatform/secret_text.h"

namespace {

using kovplatform::CertCondition;
using kovplatform::CertConditionSet;

// The faults a user's acceptance of a certificate covers: the ones whose
// question says what the user trusts instead (its issuer, its name, its
// dates). A revoked certificate, one not meant for servers or one that
// cannot be read stays refused.
const CertConditionSet kUserAcceptableFaults = {CertCondition::Untrusted, CertCondition::InvalidName,
                                                CertCondition::Expired};

// The faults that stay refused, whatever the user answers.
const CertConditionSet kNeverAcceptableFaults = {CertCondition::WrongUsage, CertCondition::Revoked};

enum class RequestKind { Other, PortalPrelogin, PortalConfig, GatewayPrelogin, GatewayLogin };

RequestKind kind_of(const char* path) {
    if (std::strstr(path, "/tavro/prelogin.esp"))
        return RequestKind::PortalPrelogin;
    // The certificate enrolment goes where the configuration came from.
    if (std::strstr(path, "/tavro/getconfig.esp") || std::strstr(path, "/sslmgr/clientcert.esp"))
        return RequestKind::PortalConfig;
    if (std::strstr(path, "/ssl-vpn/prelogin.esp"))
        return RequestKind::GatewayPrelogin;
    if (std::strstr(path, "/ssl-vpn/login.esp"))
        return RequestKind::GatewayLogin;
    return RequestKind::Other;
}

struct ConditionBit {
    CertCondition condition;
    uint32_t bit;
    const char* text;
};
constexpr ConditionBit kConditionBits[] = {
    {CertCondition::Untrusted, CKovMSServiceWin10::kCertErrorUntrusted, "Cert is not trusted by a CA, "},
    {CertCondition::Expired, CKovMSServiceWin10::kCertErrorExpired, "Cert is expired, "},
    {CertCondition::Revoked, CKovMSServiceWin10::kCertErrorRevoked, "Cert is revoked, "},
    {CertCondition::RevocationFailure, CKovMSServiceWin10::kCertErrorRevocationUnknown,
     "Cert revocation status is unknown, "},
    {CertCondition::InvalidName, CKovMSServiceWin10::kCertErrorInvalidName, "Cert CN name doesn't match, "},
    {CertCondition::WrongUsage, CKovMSServiceWin10::kCertErrorWrongUsage, "Cert is not intended for this purpose, "},
    {CertCondition::Other, CKovMSServiceWin10::kCertErrorOther, "Cert other errors."},
};

}  // namespace

uint32_t CKovMSServiceWin10::NeverAcceptableCertErrors(uint32_t bits) {
    uint32_t never = 0;
    for (const ConditionBit& entry : kConditionBits)
        if (kNeverAcceptableFaults.contains(entry.condition))
            never |= entry.bit;
    return bits & never;
}

namespace {

// The certificate error codes that mark a gateway pre-login or login as
// failed on its certificate.
bool is_certificate_code(uint32_t code) {
    switch (code) {
    case 0x80072F05u:  // date invalid
    case 0x80072F06u:  // name invalid
    case 0x80072F0Du:  // authority invalid
    case 0x80072F17u:  // certificate errors
    case 0x80072F18u:  // no revocation check
    case 0x80072F19u:  // revocation check failed
    case 0x80072F89u:  // invalid certificate
    case 0x80072F8Au:  // revoked
        return true;
    default:
        return false;
    }
}

constexpr const char* kPrivateHeaders[][2] = {
    {"x-private-kov-sslvpn-extension", "SSL_VPN_PRIVATE_HEADER_EXTENSION exists\n"},
    {"x-private-kov-sslvpn", "SSL_VPN_PRIVATE_HEADER exists.\n"},
    {"x-private-kov-tavro-extension", "PORTAL_PRIVATE_HEADER_EXTENSION exists.\n"},
    {"x-private-kov-tavro", "PORTAL_PRIVATE_HEADER exist.\n"},
};

// A 401 asking for a Kerberos ticket ("WWW-Authenticate: Negotiate"), with a
// body: what the server tells a client that has no ticket for it.
bool kerberos_unanswered(const kovplatform::HttpResponse& response) {
    if (response.status != 401 || response.body.empty())
        return false;
    for (const kovplatform::HttpHeader& header : response.headers) {
        if (strcasecmp(header.name.c_str(), "WWW-Authenticate") != 0)
            continue;
        const std::string& value = header.value;
        if (value.size() >= 9 && strncasecmp(value.c_str(), "Negotiate", 9) == 0 &&
            (value.size() == 9 || value[9] == ' '))
            return true;
    }
    return false;
}

}  // namespace

void CKovMSServiceWin10::AllowKerberosTicket(kovplatform::HttpClientFilter& filter, const char* path,
                                             const CKovGateway* gateway) const {
    const RequestKind kind = kind_of(path);
    if (kind == RequestKind::PortalPrelogin || kind == RequestKind::GatewayPrelogin) {
        // The pre-login learns whether the server takes the ticket; the
        // client sends it only where the certificate is verified.
        filter.negotiate = true;
        return;
    }
    const bool kerberosLogin = (kind == RequestKind::PortalConfig && m_signIn.PortalKerberos()) ||
                               (kind == RequestKind::GatewayLogin && gateway && gateway->m_bKerberos);
    if (!kerberosLogin)
        return;
    // The login after a Kerberos pre-login carries the ticket again: only to
    // a verified certificate, whatever this request would let pass.
    KOV_DEBUG("The login carries a Kerberos ticket: only a verified server certificate is accepted.\n");
    filter.ignorable_server_certificate_errors = {};
    filter.pinned_server_certificate.reset();
    filter.negotiate = true;
}

void* CKovMSServiceWin10::CreateHTTPSession() {
    auto* token = new (std::nothrow) uint32_t(0);
    if (!token)
        KOV_ERROR("session creating failed.\n");
    return token;
}

void CKovMSServiceWin10::DestroyHTTPSession(void* session) {
    KOV_DEBUG("session cleanup.\n");
    delete static_cast<uint32_t*>(session);
}

CString CKovMSServiceWin10::BuildRequestUrl(const char* connectHost, uint16_t port, const char* path) {
    CString url;
    std::string_view host = connectHost;
    if (host.size() >= 8 && strncasecmp(connectHost, "https://", 8) == 0) {
        host.remove_prefix(8);
    } else if (host.size() >= 7 && strncasecmp(connectHost, "http://", 7) == 0) {
        // The request carries a form (credentials, cookies): never in clear.
        KOV_DEBUG("The host %s names plain http; the request goes over https.\n",
                  kovplatform::printable_text(connectHost, 256).c_str());
        host.remove_prefix(7);
    } else if (host.find("://") != std::string_view::npos) {
        KOV_ERROR("The host %s names a scheme other than https; the request is refused.\n",
                  kovplatform::printable_text(connectHost, 256).c_str());
        return url;
    }
    url.Format("https://%.*s:%d%s", static_cast<int>(host.size()), host.data(), port, path);
    return url;
}

std::string CKovMSServiceWin10::ServerKey(const char* connectHost, uint16_t port) const {
    return std::string(connectHost) + "|" + std::to_string(port);
}

bool CKovMSServiceWin10::AcceptServerCertificate(const char* connectHost, uint16_t port) {
    if (!connectHost)
        return false;
    std::lock_guard lock(m_csServerCerts);
    auto it = m_serverCerts.find(ServerKey(connectHost, port));
    if (it == m_serverCerts.end() || it->second.refused.empty())
        return false;
    it->second.accepted = it->second.refused;
    it->second.acceptedFaults = it->second.refusedFaults;
    KOV_DEBUG("The user accepted the certificate of %s:%u\n", connectHost, port);
    return true;
}

std::string CKovMSServiceWin10::StoredServerCertificate(const char* connectHost, uint16_t port,
                                                        std::string ServerCertificates::*which) const {
    if (!connectHost)
        return std::string();
    std::lock_guard lock(m_csServerCerts);
    auto it = m_serverCerts.find(ServerKey(connectHost, port));
    return it == m_serverCerts.end() ? std::string() : it->second.*which;
}

std::string CKovMSServiceWin10::GetAcceptedServerCertificate(const char* connectHost, uint16_t port) const {
    return StoredServerCertificate(connectHost, port, &ServerCertificates::accepted);
}

std::string CKovMSServiceWin10::GetPinnedServerCertificate(const char* connectHost, uint16_t port) const {
    std::string accepted = GetAcceptedServerCertificate(connectHost, port);
    return !accepted.empty() ? accepted : StoredServerCertificate(connectHost, port, &ServerCertificates::verified);
}

std::string CKovMSServiceWin10::GetRefusedServerCertificate(const char* connectHost, uint16_t port) const {
    return StoredServerCertificate(connectHost, port, &ServerCertificates::refused);
}

CKovMSServiceWin10::LenientPin CKovMSServiceWin10::LenientPinFor(const char* connectHost, uint16_t port) const {
    LenientPin pin;
    pin.faults = {CertCondition::Untrusted, CertCondition::InvalidName};
    std::lock_guard lock(m_csServerCerts);
    auto it = m_serverCerts.find(ServerKey(connectHost, port));
    if (it == m_serverCerts.end())
        return pin;
    if (it->second.accepted.empty()) {
        pin.certificate = it->second.verified;
        return pin;
    }
    pin.certificate = it->second.accepted;
    pin.faults = {};
    for (CertCondition fault : it->second.acceptedFaults.values())
        if (kUserAcceptableFaults.contains(fault))
            pin.faults.add(fault);
    return pin;
}

void CKovMSServiceWin10::ForgetServerCertificates() {
    {
        std::lock_guard lock(m_csServerCerts);
        m_serverCerts.clear();
    }
    // A new connect asks again the revocation sources the last one found
    // silent.
    kovplatform::forget_unanswered_revocation_sources();
}

void CKovMSServiceWin10::RememberServerCertificate(const std::string& key, bool strict, bool verified,
                                                   const std::string& der, const CertConditionSet& faults) {
    // Verified counts from a strict request only (a lenient one may have
    // passed on its pin); a refusal from any request, for the user's prompt.
    if (der.empty() || (verified && !strict))
        return;
    std::lock_guard lock(m_csServerCerts);
    ServerCertificates& entry = m_serverCerts[key];
    if (verified) {
        entry.verified = der;
    } else {
        entry.refused = der;
        entry.refusedFaults = faults;
    }
}

void CKovMSServiceWin10::RefusePortalCertificate(uint32_t bits) {
    m_nPortalCertErrors |= bits ? bits : static_cast<uint32_t>(kCertErrorOther);
    m_nPortalCertInvalid = 1;
}

CString CKovMSServiceWin10::GetServerCertErrorText() const {
    std::lock_guard lock(m_csServerCerts);
    return m_strServerCertErrorText;
}

void CKovMSServiceWin10::SetScepCertificate(const kovplatform::Certificate& certificate) {
    std::lock_guard lock(m_csServerCerts);
    m_scepCertificate = certificate;
}

char* CKovMSServiceWin10::GetHttpResponse(void* session, const char* hostName, const char* connectHost,
                                          uint16_t port, const char* path, const char* body, int /*bodyLength*/,
                                          int /*timeout*/, int* status, unsigned char strict,
                                          unsigned char* attempted, unsigned char* clientCertRequested,
                                          unsigned char* certificateRefused, CKovGateway* gateway,
                                          unsigned char scep) {
    if (!session || !path || !status || !connectHost) {
        KOV_ERROR("Wrong parameters in GetHttpResponse.\n");
        return nullptr;
    }
    *status = 0;
    if (attempted)
        *attempted = 1;
    if (clientCertRequested)
        *clientCertRequested = 0;
    if (certificateRefused)
        *certificateRefused = 0;
    const RequestKind kind = kind_of(path);
    // A portal request may go to an address (a resolved one or the one the
    // portal named) while the portal's host name stays the name in the URL
    // and the one its certificate is checked against.
    const bool portalRequest = kind == RequestKind::PortalPrelogin || kind == RequestKind::PortalConfig;
    bool byName = false;
    if (portalRequest && hostName && hostName[0] && kov_is_fqdn(hostName) && std::strcmp(hostName, connectHost) != 0) {
        byName = m_portal.Address().Host() == hostName;  // only the portal's own name
    }
    const CString url = BuildRequestUrl(byName ? hostName : connectHost, port, path);
    if (url.IsEmpty())
        return nullptr;
    const std::string serverKey = ServerKey(byName ? hostName : connectHost, port);
    kovplatform::HttpClientFilter filter =
        BuildHttpFilter(byName ? hostName : connectHost, byName ? connectHost : nullptr, port, strict, scep, url);
    AllowKerberosTicket(filter, path, gateway);
    if (kind != RequestKind::Other || gateway)
        filter.trusted_roots = kov_profile_root_cas();

    kovplatform::HttpRequest request;
    request.method = kovplatform::HttpMethod::Post;
    request.uri = url.c_str();
    request.body = body ? body : "";
    // The copy of a login's body (the password in it) goes wiped, however
    // the request ends.
    struct WipeBody {
        std::string& text;
        ~WipeBody() { kov_wipe_text(text); }
    } wipeBody{request.body};
    request.content_type = "application/x-www-form-urlencoded; charset=utf-8";
    request.headers.push_back({"User-Agent", kov_get_qv_user_agent().c_str()});
    request.headers.push_back({"Accept", "*/*"});

    // The server the client connects to and the name it looks up itself
    // (through a proxy, the proxy does both).
    std::string lookedUp;
    if (!filter.proxy)
        lookedUp = filter.connect_address.empty() ? std::string(byName ? hostName : connectHost) : filter.connect_address;
    try {
        if (kov_unanswered_name(lookedUp))
            throw kovplatform::HttpError(kovplatform::kHttpErrorNameResolutionTimeout,
                                         "the name server did not answer for " + lookedUp + " earlier in this connect",
                                         {});
        if (int silent = kov_silent_server_seconds(lookedUp, port))
            throw kovplatform::HttpError(kovplatform::kHttpErrorTimeout,
                                         lookedUp + ":" + std::to_string(port) + " did not answer within " +
                                             std::to_string(silent) + " s earlier in this connect",
                                         {});
        kovplatform::HttpClient client(std::move(filter));
        // A Disconnect during the exchange cancels it (name resolution
        // included) instead of waiting for the receive time-out.
        KovConnectCancelHook cancel([&client] { client.cancel(); });
        kovplatform::HttpResponse response = client.send(request);
        *status = response.status;
        if (response.from_proxy) {
            KOV_DEBUG("Https request failed with status code %d\n", response.status);
            if (response.status == 407 && attempted)
                *attempted = 0;
            return nullptr;
        }
        if ((kind == RequestKind::PortalPrelogin || kind == RequestKind::GatewayPrelogin) &&
            kerberos_unanswered(response)) {
            // The server's answer to a client without a ticket says whether
            // to stop or to go on with credentials.
            KOV_DEBUG("The server asked for a Kerberos ticket and got none; its pre-login answer is read.\n");
            response.status = 200;
        }
        return ReadHttpAnswer(response, serverKey, strict, gateway);
    } catch (const kovplatform::HttpError& error) {
        if (error.code() == kovplatform::kHttpErrorNameResolutionTimeout)
            kov_unanswered_name_note(lookedUp);
        const kovplatform::TransportInformation& transport = error.transport();
        if (clientCertRequested && transport.client_certificate_requested &&
            transport.client_certificate_thumbprint.empty())
            *clientCertRequested = 1;
        if (certificateRefused && error.server_certificate_refused())
            *certificateRefused = 1;
        NoteHttpError(error, path, serverKey, strict);
        if (gateway && error.code() == kovplatform::kHttpErrorResponseTooLarge) {
            // More than the client reads (a header or the body): the
            // gateway's answer is what failed, not the network.
            const std::string cause = kov_cause_gateway_answer_too_large(gateway->GetHost());
            KOV_ERROR("%s: %s\n", cause.c_str(), error.what());
            SetLastError(cause.c_str(), 0, gateway->GetHost(), nullptr);
        }
        return nullptr;
    } catch (const kovplatform::PlatformError& error) {
        KOV_DEBUG("Https exception, result 0x%X, message %s\n", error.code(), error.what());
        return nullptr;
    }
}

kovplatform::HttpClientFilter CKovMSServiceWin10::BuildHttpFilter(const char* server, const char* connectAddress,
                                                                  uint16_t port, unsigned char strict,
                                                                  unsigned char scep, const CString& url) {
    kovplatform::HttpClientFilter filter;
    if (connectAddress) {
        filter.connect_address = connectAddress;
        KOV_DEBUG("The request for %s goes to %s\n", server, connectAddress);
    }
    filter.connect_timeout = std::chrono::seconds(m_settings.connectTimeout > 0 ? m_settings.connectTimeout : 5);
    // Bounds the whole exchange, whatever the caller asked for.
    filter.receive_timeout = std::chrono::seconds(m_settings.receiveTimeout > 0 ? m_settings.receiveTimeout : 30);
    if (scep) {
        std::lock_guard lock(m_csServerCerts);
        if (m_scepCertificate) {
            filter.client_certificate_choice = kovplatform::ClientCertificateChoice::Given;
            filter.client_certificate = m_scepCertificate;
        } else {
            filter.client_certificate_choice = kovplatform::ClientCertificateChoice::None;
        }
        KOV_DEBUG("Use scep certificate.\n");
    } else {
        // Chosen when the server asks, from the CA names of this very
        // handshake: no other request's list or choice is ever used.
        filter.client_certificate_choice = kovplatform::ClientCertificateChoice::Chooser;
        filter.client_certificate_chooser = [this, name = std::string(server)](const std::vector<std::string>& names) {
            return LookupClientCertificate(name.c_str(), IssuersFromCaNames(names));
        };
    }
    // A strict request fails hard when the certificate names where its
    // revocation is told and no answer comes; a lenient one soft.
    filter.revocation = strict ? kovplatform::RevocationCheck::WhereNamed : kovplatform::RevocationCheck::IfCrlAvailable;
    if (!strict) {
        LenientPin pin = LenientPinFor(server, port);
        filter.ignorable_server_certificate_errors = pin.faults;
        // Empty: only verified certificates pass.
        filter.pinned_server_certificate = std::move(pin.certificate);
        KOV_DEBUG("Try to get https response with ignoring invalid cert error.\n");
    }
    ChooseProxy(url.c_str(), server, filter);
    return filter;
}

char* CKovMSServiceWin10::ReadHttpAnswer(const kovplatform::HttpResponse& response, const std::string& serverKey,
                                         unsigned char strict, CKovGateway* gateway) {
    if (strict)
        RememberServerCertificate(serverKey, true, response.transport.server_certificate_errors.empty(),
                                  response.transport.server_certificate);
    if (!response.is_success_status()) {
        KOV_DEBUG("Https request failed with status code %d\n", response.status);
        if (response.status == 512) {
            KOV_DEBUG("m_bUserAuthentication is set to false.\n");
            m_discoveryState.SetUserAuthentication(false);
        }
        if (response.status >= 512 && response.status <= 516) {
            for (const auto& [name, line] : kPrivateHeaders) {
                std::optional<std::string> value = response.header(name);
                if (!value)
                    continue;
                kov_log_printf(1, KOV_LEVEL_DEBUG, __FILE__, __LINE__, "CKovMSServiceWin10::GetHttpResponse",
                               "%s", line);
                if (!value->empty()) {
                    KOV_DEBUG("phd=%s\n", kovplatform::printable_text(*value, 1024).c_str());
                    CheckPrivateHeader(value->c_str(), gateway);
                }
                break;
            }
        }
        return nullptr;
    }
    if (response.body.empty())
        return nullptr;
    char* answer = new (std::nothrow) char[response.body.size() + 1];
    if (!answer) {
        KOV_ERROR("kov_alloc(%d) failed\n", static_cast<int>(response.body.size() + 1));
        return nullptr;
    }
    std::memcpy(answer, response.body.data(), response.body.size());
    answer[response.body.size()] = '\0';
    return answer;
}

void CKovMSServiceWin10::NoteHttpError(const kovplatform::HttpError& error, const char* path,
                                       const std::string& serverKey, unsigned char strict) {
    const RequestKind kind = kind_of(path);
    const bool gatewayRequest = kind == RequestKind::GatewayPrelogin || kind == RequestKind::GatewayLogin;
    const uint32_t code = error.code();
    NoteHttpFailure(path, code);
    if (code == kovplatform::kHttpErrorCancelled) {
        if (kov_connect_cancelled())
            KOV_DEBUG("GetHttpResponse is cancelled: the connect is cancelled.\n");
        else
            KOV_DEBUG("GetHttpResponse is cancelled by timeout.\n");
        return;
    }
    const kovplatform::TransportInformation& transport = error.transport();
    const CertConditionSet& conditions = transport.server_certificate_errors;
    if (error.server_certificate_refused())
        RememberServerCertificate(serverKey, strict != 0, false, transport.server_certificate, conditions);
    uint32_t bits = 0;
    if (!conditions.empty()) {
        std::string text;
        for (const ConditionBit& entry : kConditionBits)
            if (conditions.contains(entry.condition)) {
                bits |= entry.bit;
                text += entry.text;
            }
        m_nServerCertErrorBits = bits;
        {
            std::lock_guard lock(m_csServerCerts);
            m_strServerCertErrorText = text.c_str();
        }
        KOV_DEBUG("Server cert errors is %s, severity is %d.\n", text.c_str(),
                  static_cast<int>(transport.server_certificate_error_severity));
        if (strict) {
            if (kind == RequestKind::PortalPrelogin) {
                RefusePortalCertificate(bits);
            } else {
                m_nGatewayCertFailure = 1;
                KOV_DEBUG("Verify cert is required, https request failed\n");
            }
            KOV_DEBUG("Https exception, result 0x%X, message %s\n", code, error.what());
            return;
        }
    }
    // The portal's certificate refused on a lenient request too (one the
    // check before it counted as trusted, or another certificate than the
    // accepted one): a certificate refusal, for the user to hear, never a
    // network failure to fall back to the cached configuration for.
    if (error.server_certificate_refused() &&
        (kind == RequestKind::PortalPrelogin || kind == RequestKind::PortalConfig))
        RefusePortalCertificate(bits);
    if (code == kovplatform::kHttpErrorCertAuthorityInvalid) {
        m_nServerCertErrorBits |= kCertErrorUntrusted;
        if (strict && kind == RequestKind::PortalPrelogin) {
            RefusePortalCertificate(bits | kCertErrorUntrusted);
            return;
        }
    } else if (code == kovplatform::kHttpErrorSecureChannel) {
        RemoveClientCertificateFromReg();
    }
    if (gatewayRequest && is_certificate_code(code))
        m_nGatewayCertFailure = code;
    KOV_DEBUG("Https exception, result 0x%X, message %s\n", code, error.what());
}
