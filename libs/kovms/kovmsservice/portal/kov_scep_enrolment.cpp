// Enrolment of the SCEP certificate at the portal.
#include "portal/kov_scep_enrolment.h"

#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "CKovClientCert.h"
#include "CKovRequestLock.h"
#include "certs/kov_client_cert_thumbprint.h"
#include "certs/kov_scep_state.h"
#include "gateway/kov_discovery_trigger.h"
#include "kov_device_identity.h"
#include "kov_certificate_state.h"
#include "kov_https_session.h"
#include "kov_log.h"
#include "kov_password.h"
#include "kov_portal.h"
#include "kov_service_signals.h"
#include "kov_util.h"
#include "kovplatform/event.h"
#include "kovplatform/secret_text.h"
#include "portal/kov_portal_host.h"
#include "portal/kov_portal_intake_settings.h"
#include "portal/kov_scep_answer.h"
#include "portal/kov_scep_files.h"
#include "portal/kov_scep_settings.h"

namespace {

constexpr char kScepPath[] = "/sslmgr/clientcert.esp";

// A certificate object holding the answer's passphrase and PEM text; null
// (logged) when they are unusable.
std::unique_ptr<CKovClientCert> certificate_of(const KovScepAnswer& answer) {
    if (answer.pem.empty()) {
        KOV_ERROR("SCEP response has no certificate.\n");
        return nullptr;
    }
    if (answer.passphrase.size() >= 256) {
        KOV_ERROR("SCEP passphrase is too long.\n");
        return nullptr;
    }
    // The PEM text is checked before an object is built, so a key that does not fit its
    // certificate never reaches the certificate in use.
    if (!kov_scep_pem_is_usable(answer.pem, answer.passphrase))
        return nullptr;
    std::unique_ptr<CKovClientCert> cert(new (std::nothrow) CKovClientCert());
    if (!cert)
        return nullptr;
    // The length goes in as the buffer's capacity and is passed by address; it must be set before
    // the call.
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

// scep_ is bound through files_, so files_ must stay declared before it in the class: members are
// initialised in the order of their declaration, not of this list.
KovScepEnrolment::KovScepEnrolment(IKovPortalHost& host, const KovDeviceIdentity& device, KovPortal& status,
                                   KovServiceSignals& signals, KovDiscoveryTrigger& discovery,
                                   IKovHttpsTransport& transport, KovCertificateState& certificates,
                                   const KovPortalIntakeSettings& settings)
    : host_(host),
      device_(device),
      signals_(signals),
      discovery_(discovery),
      transport_(transport),
      certificates_(certificates),
      settings_(settings),
      files_(host.ScepFiles()),
      scep_(files_.State()),
      status_(status) {}

bool KovScepEnrolment::GetCertFromPortal(bool deleteOld) {
    KovHttpsSession session(transport_);
    if (!session) {
        KOV_ERROR("Failed to create http session for get scep cert from portal.\n");
        return false;
    }
    return GetCertFromPortal(session.get(), deleteOld);
}

bool KovScepEnrolment::GetCertFromPortal(void* session, bool deleteOld) {
    if (!session) {
        KOV_ERROR("Invalid parameter for GetScepCertFromPortal\n");
        return false;
    }
    std::string answer = GetCert(session, host_.PortalUserName().c_str());
    // A renewal keeps the old certificate until the new one is stored; it
    // then leaves the platform store.
    std::unique_ptr<CKovClientCert>& cert = files_.Certificate();
    // The thumbprint has to be taken before Parse, because cert refers to the slot whose object
    // Parse exchanges. After Parse the same name gives the new certificate.
    const std::string replaced = deleteOld ? kov_client_cert_thumbprint(cert.get()) : std::string();
    bool result = Parse(answer.c_str());
    // The answer holds the passphrase and the private key, so it is wiped whether or not Parse
    // took it.
    kov_wipe_bytes(answer.data(), answer.size());
    if (result)
        result = KovScepSettings(scep_, cert).Save();
    // The portal may hand out the certificate already held. Equal thumbprints then mean that
    // nothing was replaced, and forgetting it would remove the certificate in use from the store.
    // Without deleteOld, replaced is empty and this step is left out.
    if (result && !replaced.empty() && replaced != kov_client_cert_thumbprint(cert.get()))
        files_.ForgetReplaced(replaced);
    KOV_DEBUG("GetScepCertFromPortal %s\n", result ? "succeeded" : "failed");
    return result;
}

std::string KovScepEnrolment::GetCert(void* session, const char* user) {
    if (!user) {
        KOV_ERROR("Invalid parameter for GetScepCert.\n");
        return std::string();
    }
    KOV_DEBUG("GetScepCert...\n");
    // Each value is URL-encoded once: a Base64 cookie holds "+", "/" and "=",
    // an address may hold "+", and an "&" would start a field of its own.
    // The portal user name is held encoded already and goes as it is.
    KovSecretText cookie(kov_url_encoded(settings_.m_strScepCertAuthCookie.c_str()));
    // A cookie "ab+/=" travels as "ab%2B%2F%3D". Encoding the user name here as well would turn
    // its "%40" into "%2540", and the portal would see another name.
    std::string body = "scep-profile-name=" + kov_url_encoded(settings_.m_strScepProfileName.c_str()) +
                       "&user=" + user + "&host-id=" + kov_url_encoded(device_.GetHostId().c_str()) +
                       "&appauthcookie=" + cookie.text +
                       "&user-email=" + kov_url_encoded(settings_.m_strUserEmail.c_str());
    // Host, address and port are taken together in one copy, so that the request cannot mix two
    // targets.
    const KovPortalAddress::Target target = status_.Address().RequestTarget();
    KOV_DEBUG("GetHttpResponse()...\n");
    // Not strict: the transport takes only a verified or pinned portal
    // certificate, as for the portal's login.
    KovHttpsRequest request;
    request.hostName = target.host.c_str();
    request.connectHost = target.address.c_str();
    request.port = target.port;
    request.path = kScepPath;
    request.body = body;
    request.timeoutSeconds = settings_.m_nPortalTimeout;
    std::unique_ptr<char[]> answer(transport_.Post(session, request, nullptr));
    // The body carries the cookie; wiping it ahead of the null check covers the failed request
    // too.
    kov_wipe_bytes(body.data(), body.size());
    if (!answer) {
        KOV_DEBUG("Getting SCEP cert gets NULL.\n");
        return std::string();
    }
    // The transport's buffer is wiped once copied. The returned text is still secret, and wiping
    // it is up to the caller, as GetCertFromPortal does.
    std::string text(answer.get());
    kov_wipe_string(answer.get());
    return text;
}

bool KovScepEnrolment::Parse(const char* answer) {
    if (!answer) {
        KOV_ERROR("Invalid parameter for ProcessScepResponse\n");
        return false;
    }
    // A reference to the slot in files_: what is assigned to it is what Export writes.
    std::unique_ptr<CKovClientCert>& current = files_.Certificate();
    if (!current) {
        KOV_ERROR("ScepParse m_pScepCert is NULL\n");
        return false;
    }
    KovScepAnswer parsed;
    // A refusal parses well but carries no certificate to take; it ends here with the current one
    // untouched.
    if (!kov_scep_parse_answer(answer, parsed) || parsed.refused())
        return false;
    // The new object is complete before the current one is moved away, so an unusable answer
    // changes neither the slot nor the files.
    std::unique_ptr<CKovClientCert> fresh = certificate_of(parsed);
    if (!fresh)
        return false;
    // The old certificate comes back when the new one cannot be written.
    std::unique_ptr<CKovClientCert> old = std::move(current);
    current = std::move(fresh);
    // Export works on the slot, so the new certificate must already be in it. It also returns
    // false in pre-logon, and then the old certificate comes back as after a failed write.
    if (files_.Export())
        return true;
    current = std::move(old);
    // The failed export may have overwritten some of the files, so the old certificate is written
    // again. An object without PEM text has nothing to write.
    if (current && current->m_pem && !files_.Export())
        KOV_ERROR("The previous SCEP certificate could not be written back.\n");
    return false;
}

// Works from the stored files alone; no request goes to the portal.
void KovScepEnrolment::Restore() {
    if (settings_.m_strScepProfileName.IsEmpty()) {
        KOV_DEBUG("No scep profile\n");
        return;
    }
    KOV_DEBUG("Scep profile is %s\n", settings_.m_strScepProfileName.c_str());
    if (files_.Import())
        KOV_DEBUG("Scep cert exists.\n");
    else
        KOV_DEBUG("Do not get scep cert from portal since portal is not reachable.\n");
}

void KovScepEnrolment::Retry() {
    if (!files_.Certificate())
        KOV_ERROR("m_pScepCert is NULL.\n");
    if (scep_.retried) {
        KOV_DEBUG("Scep already retried.\n");
        return;
    }
    KOV_DEBUG("SCEP retry\n");
    // Set before the work starts, so that a failed attempt also counts as the one retry.
    scep_.retried = true;
    // DeleteCert removes the files and the store's entry; Clean then leaves a blank object in the
    // slot, which Parse needs because it refuses an empty one.
    files_.DeleteCert();
    files_.Clean();
    if (scep_.retryWaitMs > 0)
        signals_.WaitForQuit(scep_.retryWaitMs);
    // Nothing is left to replace, hence false. Enrolment by itself does not mark the certificate
    // as used; Import does that after reading the written files back.
    if (GetCertFromPortal(false))
        files_.Import();
}

void KovScepEnrolment::RenewIfDue() {
    // remainingValidity is in seconds, as measured by the last import. With a period of 604800 (7
    // days), 432000 left (5 days) is due, while exactly 604800 is not. The log texts say 7 days,
    // but the setting decides.
    if (!certificates_.ScepCertificateUsed() || scep_.remainingValidity >= settings_.m_nScepRenewalPeriod)
        return;
    if (status_.Status() != 1) {
        KOV_DEBUG("Skip scep cert 7 days renew because portal status is not connected status\n");
        return;
    }
    KOV_DEBUG("Scep needs to renew cert for expiration less than 7 days. Wait for network discover ready...\n");
    // The wait only delays the renewal: after a time-out or an unexpected result it goes on all
    // the same.
    int waited = discovery_.WaitForReady(scep_.renewWaitMs);
    if (waited == 0)
        KOV_DEBUG("scep renew cert get network discover ready\n");
    else if (waited == kovplatform::kWaitTimeout)
        KOV_DEBUG("scep renew cert wait timeout for network discover ready\n");
    else
        KOV_ERROR("scep renew cert unexpected result %d\n", waited);
    // Taken after the wait, so that the request lock is not held while discovery gets ready; it
    // then covers both the enrolment and the import.
    std::lock_guard<CKovRequestLock> lock(signals_.RequestLock());
    KOV_DEBUG("Scep renew cert for expiration less than 7 days\n");
    // A failed renewal keeps the certificate, which is still valid: a
    // retry would delete it first.
    if (GetCertFromPortal(true))
        files_.Import();
    else
        KOV_ERROR("Scep cert renewal failed; the current certificate is kept.\n");
}
