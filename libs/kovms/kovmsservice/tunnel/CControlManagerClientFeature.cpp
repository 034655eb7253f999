// The client-feature record a gateway's configuration request reports, and
// its query text.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "tunnel/CControlManager.h"
#include "tunnel/kov_tunnel_gateway.h"
#include "tunnel/kov_tunnel_host.h"
#include "kov_gateway_text.h"
#include "kov_log.h"
#include "kov_util.h"
#include "kov_os_types.h"

namespace {

// Appends one formatted piece to the form buffer; a piece that does not fit
// is left out whole, so the text never ends inside a field.
__attribute__((format(printf, 3, 4))) void append_piece(char* form, size_t size, const char* format, ...) {
    size_t used = std::strlen(form);
    // Only the terminator's byte is left at this point, so no further piece can fit.
    if (used + 1 >= size)
        return;
    va_list args;
    va_start(args, format);
    int written = std::vsnprintf(form + used, size - used, format, args);
    va_end(args);
    // vsnprintf returns the length the whole piece needs without its terminator, so a result equal
    // to the room left is already too long. With 10 bytes left, a piece of 9 characters fits and
    // one of 10 is dropped.
    if (written < 0 || static_cast<size_t>(written) >= size - used) {
        // The cut-off piece may hold part of the authentication cookie, so its bytes are wiped,
        // not just hidden behind the new terminator.
        kov_wipe_bytes(form + used, size - used);
        form[used] = '\0';
    }
}

}  // namespace

// The old record is freed before the new one is allocated, so a pointer kept from an earlier call
// dangles afterwards, and a failed allocation leaves m_clientFeature null. Null texts are stored
// as empty ones.
ClientFeature* CControlManager::InitClientFeature(IKovTunnelGateway* gateway, const char* remoteHost, const char* portal,
                                                  const char* user, const char* preferredIp,
                                                  const char* preferredIpv6, const char* clientIp,
                                                  const char* clientIpv6, bool internal) {
    if (m_clientFeature) {
        // The form buffer still holds the encoded cookie if a query was built from this record, so
        // it is wiped before the memory goes back to the heap.
        kov_wipe_bytes(m_clientFeature->form, sizeof m_clientFeature->form);
        delete m_clientFeature;
        m_clientFeature = nullptr;
    }
    if (!preferredIp) {
        KOV_ERROR("pcszPrefIP is NULL\n");
        preferredIp = "";
    }
    auto* record = new (std::nothrow) ClientFeature();
    if (!record) {
        KOV_ERROR("kov_alloc(%d) failed\n", static_cast<int>(sizeof(ClientFeature)));
        return nullptr;
    }
    // The record borrows this pointer and the gateway's. It frees neither, and both must stay
    // valid while a query is built from it.
    record->osInfo = &m_osInfo;
    record->portal = portal ? portal : "";
    record->gateway = gateway;
    record->remoteHost = remoteHost ? remoteHost : "";
    record->user = user ? user : "";
    record->preferredIp = preferredIp;
    record->preferredIpv6 = preferredIpv6 ? preferredIpv6 : "";
    record->version.Format("%d.%d.%d.%d.", 5, 0, 0, 0);
    record->clientIp = clientIp ? clientIp : "";
    record->clientIpv6 = clientIpv6 ? clientIpv6 : "";
    // Without a service both texts stay empty, and the query then carries the serialno and
    // mac-addr fields with no value.
    if (kovMSService) {
        record->serialNumber = kovMSService->TunnelSerialNumber();
        record->macAddress = kovMSService->TunnelMacText();
    }
    record->internalGateway = internal ? 1 : 0;
    std::memset(record->form, 0, sizeof record->form);
    m_clientFeature = record;
    return record;
}

// The buffer is cleared first, so a record can be queried repeatedly. The returned text lies
// inside the record and lasts only until the next query or until InitClientFeature replaces the
// record.
const char* CControlManager::BuildClientFeatureQuery(ClientFeature* r) {
    if (!r)
        return "";
    char* form = r->form;
    const size_t size = sizeof r->form;
    std::memset(form, 0, size);
    append_piece(form, size, "user=%s", r->user.c_str());
    // The record carries no interface addresses on this platform: no
    // "addr%u" or "addr-v6-%u" pieces.
    if (!r->preferredIp.IsEmpty())
        append_piece(form, size, "&preferred-ip=%s", r->preferredIp.c_str());
    if (!r->preferredIpv6.IsEmpty())
        append_piece(form, size, "&preferred-ipv6=%s", r->preferredIpv6.c_str());
    append_piece(form, size, "&portal=%s", r->portal.c_str());
    KovPlainCookie cookie;
    // With no gateway the authcookie field is still added, from a cookie that nothing has filled
    // in.
    if (r->gateway)
        r->gateway->TunnelAuthCookie(cookie);
    KovSecretText encodedCookie = kov_secret_form_value(cookie.text);
    // The plain cookie is needed only for the encoding, so it is wiped before the rest of the
    // query is put together.
    cookie.Wipe();
    append_piece(form, size, "&authcookie=%s", encodedCookie.text.c_str());
    append_piece(form, size, "&client-type=1");
    CControlManager* manager = g_controlManager;
    const bool windows = manager && manager->IsClientOsWindows();
    const int osType = r->osInfo ? r->osInfo->m_nOsType : 0;
    if (windows || osType == KOV_OS_TYPE_MAC)
        append_piece(form, size, "&exclude-video-support=yes");
    const char* osName = r->osInfo && !r->osInfo->m_strOsText.IsEmpty() ? r->osInfo->m_strOsText.c_str() : "Unknown OS";
    append_piece(form, size, "&os-version=%s", osName);
    // The precision caps the version at 127 characters; the text set by InitClientFeature,
    // "5.0.0.0.", has 8.
    append_piece(form, size, "&app-version=%.127s", r->version.c_str());
    append_piece(form, size, "&protocol-version=p1");
    CString clientOs = manager ? manager->GetClientOs() : CString("WindowsUWP");
    append_piece(form, size, "&clientos=%s", clientOs.c_str());
    append_piece(form, size, "&ipv6-support=yes");
    append_piece(form, size, "&internal=%s", r->internalGateway ? "yes" : "no");
    append_piece(form, size, "&client-ip=%s", r->clientIp.c_str());
    append_piece(form, size, "&client-ipv6=%s", r->clientIpv6.c_str());
    append_piece(form, size, "&serialno=%s", r->serialNumber.c_str());
    append_piece(form, size, "&mac-addr=%s", r->macAddress.c_str());
    append_piece(form, size, "&joined-domain=%s", r->joinedDomain.c_str());
    return form;
}
