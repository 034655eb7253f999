// Enrolment of the SCEP certificate at the portal's certificate service:
// the request, the answer taken into the certificate, the single retry
// after a rejection and the renewal when the validity runs low.
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "CKovClientCert.h"
#include "service/CKovMSService.h"
#include "certs/kov_client_cert_thumbprint.h"
#include "kov_log.h"
#include "kov_password.h"
#include "portal/kov_scep_answer.h"
#include "kov_util.h"
#include "kovplatform/secret_text.h"

namespace {

// Posts a form to the portal, takes the client certificate from the answer and puts it in place of
// the one held in m_pScepCert. ScepGetCertFromPortal runs the chain: ScepGetCert returns the
// answer as text, ScepParse turns it into a new object, swaps that in and exports it, and the
// registry step follows on success. ScepRetry deletes the old certificate before asking for a new
// one, while ScepRenewIfDue has it removed after the new one is stored. m_pScepCert must not be
// null when an answer arrives, or ScepParse rejects it.
constexpr char kScepPath[] = "/sslmgr/clientcert.esp";

// The service's HTTP session, destroyed with this object.
struct ScepSession {
    CKovMSService& svc;
    void* session;
    // The session may be null when creation fails; the caller has to test it, and the destructor
    // then skips the destroy call.
    explicit ScepSession(CKovMSService& service) : svc(service), session(service.CreateHTTPSession()) {}
    ~ScepSession() {
        if (session)
            svc.DestroyHTTPSession(session);
    }
    // A copy would hold the same session pointer and destroy it a second time.
    ScepSession(const ScepSession&) = delete;
    ScepSession& operator=(const ScepSession&) = delete;
};

// A certificate object holding the answer's passphrase and PEM text; null
// (logged) when they are unusable.
std::unique_ptr<CKovClientCert> certificate_of(const KovScepAnswer& answer) {
    if (answer.pem.empty()) {
        KOV_ERROR("SCEP response has no certificate.\n");
        return nullptr;
    }
    // The longest passphrase accepted is 255 bytes; one of 256 is refused before any object is
    // created.
    if (answer.passphrase.size() >= 256) {
        KOV_ERROR("SCEP passphrase is too long.\n");
        return nullptr;
    }
    if (!kov_scep_pem_is_usable(answer.pem, answer.passphrase))
        return nullptr;
    std::unique_ptr<CKovClientCert> cert(new (std::nothrow) CKovClientCert());
    if (!cert)
        return nullptr;
    // kov_set_password gets a bare pointer and the address of this length, so the length must hold
    // the size of the buffer before the call.
    cert->m_passphraseLen = sizeof cert->m_passphrase;
    if (!kov_set_password(answer.passphrase.c_str(), cert->m_passphrase, &cert->m_passphraseLen)) {
        KOV_ERROR("Failed to set passphrase to m_clientcert.\n");
        return nullptr;
    }
    if (cert->SetPem(answer.pem.c_str()) != 0) {
        KOV_ERROR("Failed to set SCEP client-cert pcszPem buffer\n");
        return nullptr;
    }
    return cert;
}

}  // namespace

bool CKovMSService::ScepGetCertFromPortal(bool deleteOld) {
    ScepSession session(*this);
    if (!session.session) {
        KOV_ERROR("Failed to create http session for get scep cert from portal.\n");
        return false;
    }
    // The HTTP session is destroyed after this call has returned its result, so it stays open for
    // the whole exchange.
    return ScepGetCertFromPortal(session.session, deleteOld);
}

bool CKovMSService::ScepGetCertFromPortal(void* session, bool deleteOld) {
    if (!session) {
        KOV_ERROR("Invalid parameter for GetScepCertFromPortal\n");
        return false;
    }
    std::string answer = ScepGetCert(session, GetPortalUserName().c_str());
    // A renewal keeps the old certificate until the new one is stored; it
    // then leaves the platform store.
    const std::string replaced = deleteOld ? kov_client_cert_thumbprint(m_pScepCert.get()) : std::string();
    bool result = ScepParse(answer.c_str());
    // The answer carries the certificate's passphrase, so it is wiped whether or not parsing
    // succeeded. This has to come after ScepParse, which reads the same buffer.
    kov_wipe_bytes(answer.data(), answer.size());
    if (result)
        result = ScepSetToRegistry();
    // m_pScepCert now holds the new certificate, so this compares old with new. Equal thumbprints
    // mean that the portal handed out the same certificate again, and forgetting it would remove
    // the one in use. The text is empty when deleteOld is false, which skips the removal.
    if (result && !replaced.empty() && replaced != kov_client_cert_thumbprint(m_pScepCert.get()))
        ScepForgetReplaced(replaced);
    KOV_DEBUG("GetScepCertFromPortal %s\n", result ? "succeeded" : "failed");
    return result;
}

// Returns the raw answer, or an empty string when the user is null or no answer came. The caller
// passes either one on to ScepParse and wipes it afterwards.
std::string CKovMSService::ScepGetCert(void* session, const char* user) {
    if (!user) {
        KOV_ERROR("Invalid parameter for GetScepCert.\n");
        return std::string();
    }
    KOV_DEBUG("GetScepCert...\n");
    // Each value is URL-encoded once: a Base64 cookie holds "+", "/" and "=",
    // an address may hold "+", and an "&" would start a field of its own.
    KovSecretText cookie(kov_url_encoded(m_strScepCertAuthCookie.c_str()));
    std::string body = "scep-profile-name=" + kov_url_encoded(m_strScepProfileName.c_str()) +
                       "&user=" + kov_url_encoded(user) + "&host-id=" + kov_url_encoded(m_strHostId.c_str()) +
                       "&appauthcookie=" + cookie.text + "&user-email=" + kov_url_encoded(m_strUserEmail.c_str());
    CString host, target;
    uint16_t port = 443;
    {
        // Host, connect address and port are copied under one lock so that they belong together.
        // The lock is released before the request, which may take as long as the portal timeout.
        std::lock_guard lock(m_csDiscoveryTexts);
        host = m_strPortalHost;
        target = m_strPortalConnectAddress.IsEmpty() ? m_strPortalHost : m_strPortalConnectAddress;
        // A port outside 1 to 65535 leaves the default in place: 0, -1 and 70000 end up as 443,
        // and 8443 is taken as it is.
        if (m_nPortalPort > 0 && m_nPortalPort <= 65535)
            port = static_cast<uint16_t>(m_nPortalPort);
    }
    KOV_DEBUG("GetHttpResponse()...\n");
    // The status is filled by the call but not read here; a rejection is recognised later from the
    // answer's text, by parsed.refused() in ScepParse.
    int status = 0;
    unsigned char proxyOk = 1;
    unsigned char certRequested = 0;
    // Not strict: the transport takes only a verified or pinned portal
    // certificate, as for the portal's login.
    std::unique_ptr<char[]> answer(GetHttpResponse(session, host.c_str(), target.c_str(), port, kScepPath,
                                                   body.c_str(), static_cast<int>(body.size()), m_nPortalTimeout,
                                                   &status, 0, &proxyOk, &certRequested, nullptr, 0));
    // The body contains the encoded cookie in a copy of its own, so it is wiped before the result
    // is looked at, on success and on failure alike.
    kov_wipe_bytes(body.data(), body.size());
    if (!answer) {
        KOV_DEBUG("Getting SCEP cert gets NULL.\n");
        return std::string();
    }
    // The text is copied first, then the transport's buffer is wiped before unique_ptr frees it.
    std::string text(answer.get());
    kov_wipe_string(answer.get());
    return text;
}

// Replaces m_pScepCert with the certificate of the answer. Each failure before the swap leaves the
// current object untouched, and a failed export puts it back, so false means that the previous
// certificate is still the one held.
bool CKovMSService::ScepParse(const char* answer) {
    if (!answer) {
        KOV_ERROR("Invalid parameter for ProcessScepResponse\n");
        return false;
    }
    if (!m_pScepCert) {
        KOV_ERROR("ScepParse m_pScepCert is NULL\n");
        return false;
    }
    KovScepAnswer parsed;
    if (!kov_scep_parse_answer(answer, parsed) || parsed.refused())
        return false;
    std::unique_ptr<CKovClientCert> fresh = certificate_of(parsed);
    if (!fresh)
        return false;
    // The old certificate comes back when the new one cannot be written.
    std::unique_ptr<CKovClientCert> old = std::move(m_pScepCert);
    // ScepExport takes no argument, so the new certificate must already be the member when it is
    // called.
    m_pScepCert = std::move(fresh);
    if (ScepExport())
        return true;
    m_pScepCert = std::move(old);
    // The failed export may have left the stored copy changed, so the old certificate is exported
    // again. An object without PEM text has nothing to write back. The result stays false even
    // when this succeeds.
    if (m_pScepCert && m_pScepCert->m_pem && !ScepExport())
        KOV_ERROR("The previous SCEP certificate could not be written back.\n");
    return false;
}

// Loads the certificate from what was stored earlier; it sends no request to the portal, even when
// nothing can be imported.
void CKovMSService::ScepRestore() {
    if (m_strScepProfileName.IsEmpty()) {
        KOV_DEBUG("No scep profile\n");
        return;
    }
    KOV_DEBUG("Scep profile is %s\n", m_strScepProfileName.c_str());
    if (ScepImport())
        KOV_DEBUG("Scep cert exists.\n");
    else
        KOV_DEBUG("Do not get scep cert from portal since portal is not reachable.\n");
}

void CKovMSService::ScepRetry() {
    if (!m_pScepCert)
        KOV_ERROR("m_pScepCert is NULL.\n");
    if (m_scep.retried) {
        KOV_DEBUG("Scep already retried.\n");
        return;
    }
    KOV_DEBUG("SCEP retry\n");
    // Set before the work starts, so an attempt that fails also uses up the one retry.
    m_scep.retried = true;
    ScepDeleteCert();
    ScepClean();
    // Waiting on the quit event instead of sleeping lets a service stop cut the delay short.
    // Without an event, or with a wait of 0, the request goes out at once.
    if (m_hThreadsQuitEvent && m_scep.retryWaitMs > 0) {
        kovplatform::Event* events[] = {m_hThreadsQuitEvent};
        WaitForEvents(events, 1, m_scep.retryWaitMs);
    }
    // deleteOld is false because the old certificate was already deleted above.
    if (ScepGetCertFromPortal(false))
        ScepImport();
}

void CKovMSService::ScepRenewIfDue() {
    // The comparison is strict: with a period of 7, a remaining validity of 7 is not yet due and 6
    // is. The limit is the member's value, not the 7 days named in the log texts.
    if (!m_bScepCertUsed || m_scep.remainingValidity >= m_nScepRenewalPeriod)
        return;
    if (m_nPortalStatus.load() != 1) {
        KOV_DEBUG("Skip scep cert 7 days renew because portal status is not connected status\n");
        return;
    }
    KOV_DEBUG("Scep needs to renew cert for expiration less than 7 days. Wait for network discover ready...\n");
    // Starts as a timeout, so a missing event is logged like a wait that ran out.
    int waited = kovplatform::kWaitTimeout;
    if (m_hNetworkDiscoverReadyEvent) {
        kovplatform::Event* events[] = {m_hNetworkDiscoverReadyEvent};
        waited = WaitForEvents(events, 1, m_scep.renewWaitMs);
    }
    // 0 is the index of the single event. The three outcomes differ in their log line alone; the
    // renewal goes ahead after each of them.
    if (waited == 0)
        KOV_DEBUG("scep renew cert get network discover ready\n");
    else if (waited == kovplatform::kWaitTimeout)
        KOV_DEBUG("scep renew cert wait timeout for network discover ready\n");
    else
        KOV_ERROR("scep renew cert unexpected result %d\n", waited);
    // Taken after the wait, so that other users of the request lock are not held up for as long as
    // renewWaitMs.
    std::lock_guard<CKovRequestLock> lock(m_csRequest);
    KOV_DEBUG("Scep renew cert for expiration less than 7 days\n");
    // A failed renewal keeps the certificate, which is still valid: a
    // retry would delete it first.
    if (ScepGetCertFromPortal(true))
        ScepImport();
    else
        KOV_ERROR("Scep cert renewal failed; the current certificate is kept.\n");
}
