// The choice of the client certificate an HTTPS request presents: the
// private "MY" store's certificates issued by a CA the server names, without
// revoked, expired or unfit ones, one of them chosen (alone, remembered, or
// by the user) and its key confirmed usable.
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/CControlManager.h"
#include "service/win10/CKovMSServiceWin10.h"
#include "service/IKovAgentSink.h"
#include "kov_log.h"
#include "kovplatform/cert_store.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/printable_text.h"
#include "kovplatform/settings_store.h"
#include "service/kov_running_service.h"

namespace {

// An extended key usage list that holds either of these two identifiers, client authentication or
// any usage, makes a certificate fit here.
constexpr char kClientAuthOid[] = "1.3.6.1.5.5.7.3.2";
constexpr char kAnyUsageOid[] = "2.5.29.37.0";
constexpr char kPreviousCertificate[] = "previousCertificate";

struct KeyUsageName {
    uint32_t bit;
    const char* name;
};
// These names serve the log only; the decision tests the bits themselves. Each name ends in "|" so
// that several can be strung together: signature plus key encipherment gives
// "CERT_DIGITAL_SIGNATURE_KEY_USAGE|CERT_KEY_ENCIPHERMENT_KEY_USAGE|".
constexpr KeyUsageName kKeyUsageNames[] = {
    {kovplatform::kKeyUsageDigitalSignature, "CERT_DIGITAL_SIGNATURE_KEY_USAGE|"},
    {kovplatform::kKeyUsageNonRepudiation, "CERT_NON_REPUDIATION_KEY_USAGE|"},
    {kovplatform::kKeyUsageKeyEncipherment, "CERT_KEY_ENCIPHERMENT_KEY_USAGE|"},
    {kovplatform::kKeyUsageDataEncipherment, "CERT_DATA_ENCIPHERMENT_KEY_USAGE|"},
    {kovplatform::kKeyUsageKeyAgreement, "CERT_KEY_AGREEMENT_KEY_USAGE|"},
    {kovplatform::kKeyUsageKeyCertSign, "CERT_KEY_CERT_SIGN_KEY_USAGE|"},
    {kovplatform::kKeyUsageCrlSign, "CERT_CRL_SIGN_KEY_USAGE|"},
    {kovplatform::kKeyUsageEncipherOnly, "CERT_ENCIPHER_ONLY_KEY_USAGE|"},
};

// Texts taken from certificates and servers pass through this before they are logged. The
// remembered choice is stored and compared in its raw form instead.
std::string shown(const std::string& text) { return kovplatform::printable_text(text, 512); }

// "subject issuer", the form the remembered choice is kept in.
std::string choice_text(const kovplatform::Certificate& certificate) {
    // Subject "alice" and issuer "Example CA" give "alice Example CA". Neither serial number nor
    // dates go in, so a renewed certificate with the same subject and issuer still matches the
    // remembered choice.
    return certificate.subject() + " " + certificate.issuer();
}

// The result can be null, so callers test it and have an answer ready for running without an
// agent.
IKovAgentSink* agent() {
    CControlManager* manager = g_controlManager;
    return kov_agent_sink(manager);
}

// Walks the extended key usages: whether one fits client authentication,
// and the identifiers joined, each after "|".
bool client_auth_by_extended_usage(const std::vector<std::string>& usages, std::string* joined) {
    bool fit = false;
    // The walk goes on after a fit so that the joined text lists every identifier. An empty list
    // gives false.
    for (const std::string& oid : usages) {
        if (joined)
            *joined += "|" + oid;
        if (oid == kClientAuthOid) {
            KOV_DEBUG("szOID_PKIX_KP_CLIENT_AUTH set\n");
            fit = true;
        } else if (oid == kAnyUsageOid) {
            KOV_DEBUG("szOID_ANY_ENHANCED_KEY_USAGE set\n");
            fit = true;
        }
    }
    return fit;
}

bool currently_valid(const kovplatform::Certificate& certificate, int64_t now) {
    // Both ends count as valid: with bounds 100 and 200, the times 100 and 200 pass and 201 fails.
    return certificate.not_before() <= now && now <= certificate.not_after();
}

}  // namespace

bool CKovMSServiceWin10::IsSameCertificate(const std::optional<kovplatform::Certificate>& a,
                                           const std::optional<kovplatform::Certificate>& b) {
    // Two absent certificates are the same, one absent and one present are not. Past this test
    // both can be dereferenced.
    if (!a || !b)
        return !a && !b;
    // A CA gives each certificate it issues its own serial number, so issuer and serial together
    // identify one; the subject would not tell a renewed certificate from the old one.
    return a->issuer() == b->issuer() && a->serial_number() == b->serial_number();
}

bool CKovMSServiceWin10::CheckCertRevokation(const kovplatform::Certificate& certificate) {
    const std::string subject = shown(certificate.subject());
    try {
        kovplatform::CertConditionSet conditions = kovplatform::validate_certificate_chain(certificate, true);
        if (conditions.empty()) {
            KOV_DEBUG("cert %s verification passed.\n", subject.c_str());
            return true;
        }
        // Revocation is tested before the softer conditions, so a set holding both Revoked and
        // RevocationFailure gives false. RevocationFailure alone is logged and passes, as does a
        // set with other conditions only.
        if (conditions.contains(kovplatform::CertCondition::Revoked)) {
            KOV_DEBUG("cert %s failed revocation verification.\n", subject.c_str());
            return false;
        }
        if (conditions.contains(kovplatform::CertCondition::RevocationFailure))
            KOV_DEBUG("No mechanism to check cert %s revocation.\n", subject.c_str());
        return true;
    } catch (const kovplatform::PlatformError& error) {
        // Catching here costs only this certificate: the caller skips it and goes on with the
        // next, where an escaping exception would end the whole lookup.
        KOV_DEBUG("Exception happens when validate cert %s, error is %s.\n", subject.c_str(), error.what());
        return false;
    }
}

bool CKovMSServiceWin10::CheckCertKeyUsage(const kovplatform::Certificate& certificate, const char* oid) {
    std::optional<std::vector<std::string>> usages = certificate.enhanced_key_usages();
    // A certificate without an extended key usage list cannot show the wanted OID, so it fails
    // here, although the overload without an OID may accept it.
    if (!usages || !oid)
        return false;
    bool matched = false;
    for (const std::string& usage : *usages)
        if (usage == oid) {
            KOV_DEBUG("OID, oid matches %s.\n", shown(oid).c_str());
            matched = true;
        }
    // Both conditions must hold: a certificate that lists only the wanted OID, and neither client
    // authentication nor any usage, is refused.
    return matched && client_auth_by_extended_usage(*usages, nullptr);
}

bool CKovMSServiceWin10::CheckCertKeyUsage(const kovplatform::Certificate& certificate) {
    std::optional<std::vector<std::string>> usages = certificate.enhanced_key_usages();
    std::string joined;
    // Without an extended key usage list, fit is false and joined stays empty; the key usage bits
    // below then decide.
    bool fit = usages && client_auth_by_extended_usage(*usages, &joined);
    KOV_DEBUG("usage is %s, ClientAuthFlag is %d.\n", shown(joined).c_str(), fit ? 1 : 0);
    if (fit)
        return true;
    std::optional<uint32_t> bits = certificate.key_usage();
    // With no key usage bits either, the certificate is unrestricted and fits. If there was an
    // extended list, it has already failed to fit, so the answer is false.
    if (!bits)
        return !usages;  // no usage restriction at all
    std::string names;
    for (const KeyUsageName& entry : kKeyUsageNames)
        if (*bits & entry.bit)
            names += entry.name;
    KOV_DEBUG("key usage is %s\n", names.c_str());
    // Signing the handshake needs the signature bit; (EC)DH keys agree.
    if (*bits & (kovplatform::kKeyUsageDigitalSignature | kovplatform::kKeyUsageKeyAgreement))
        return true;
    KOV_DEBUG("ignore this key, no CERT_KEY_AGREEMENT_KEY_USAGE found.\n");
    return false;
}

std::optional<kovplatform::Certificate> CKovMSServiceWin10::GetPreviousClientCertificate(
    const std::vector<kovplatform::Certificate>& candidates) {
    if (candidates.empty())
        return std::nullopt;
    std::string remembered;
    // A setting that cannot be read counts as no remembered choice, so the user can still be
    // asked. The empty text that RemoveClientCertificateFromReg writes ends here too.
    if (kovplatform::read_setting_string(kovplatform::kRootContainer, kPreviousCertificate, remembered) !=
            kovplatform::SettingStatus::Ok ||
        remembered.empty())
        return std::nullopt;
    for (const kovplatform::Certificate& candidate : candidates)
        if (choice_text(candidate) == remembered)
            return candidate;
    return std::nullopt;
}

void CKovMSServiceWin10::SaveClientCertificateToReg(const kovplatform::Certificate& certificate) {
    // A PlatformError from this write is not caught here; within LookupClientCertificate it ends
    // the lookup without a certificate.
    kovplatform::write_setting_string(kovplatform::kRootContainer, kPreviousCertificate, choice_text(certificate));
    KOV_DEBUG("Selected client cert is saved.\n");
}

void CKovMSServiceWin10::RemoveClientCertificateFromReg() {
    try {
        // An empty text matches no certificate: the value is as good as gone.
        kovplatform::write_setting_string(kovplatform::kRootContainer, kPreviousCertificate, "");
        KOV_DEBUG("Selected client cert is removed.\n");
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Failed to remove the selected client cert, error 0x%x: %s\n", error.code(), error.what());
    }
}

// The store's certificates issued by one of the CAs the server named, split
// into those fit for client authentication and the rest.
void CKovMSServiceWin10::CollectClientCertCandidates(const ClientCertRequest& request,
                                                     const std::vector<kovplatform::Certificate>& store,
                                                     std::vector<kovplatform::Certificate>& preferred,
                                                     std::vector<kovplatform::Certificate>& fallback) {
    // Taken once, so that every certificate of the walk is measured against the same moment.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const CString oid = m_portalSettings.m_OID;
    for (const kovplatform::Certificate& certificate : store) {
        // The prefix gives the issuer the shape of the request's entries, which start at "/CN=";
        // the comparison ignores case. Issuer "Example CA" becomes "/cn=Example CA" and matches
        // "/CN=Example CA".
        CString issuerKey(("/cn=" + certificate.issuer()).c_str());
        KOV_DEBUG("Found client cert in store with issuer %s, subject %s.\n", shown(issuerKey.c_str()).c_str(),
                  shown(certificate.subject()).c_str());
        // The TLS handshake needs a signature made with the private key, so a certificate without
        // one could not be used.
        if (!certificate.has_private_key())
            continue;
        if (FindNoCase(request.issuers.begin(), request.issuers.end(), issuerKey) == request.issuers.end())
            continue;
        if (!currently_valid(certificate, now)) {
            KOV_DEBUG("Skip client cert %s: outside its validity period.\n", shown(certificate.subject()).c_str());
            continue;
        }
        // The chain check comes after the key, issuer and date tests, so it runs only for
        // certificates that could still be presented.
        if (!CheckCertRevokation(certificate))
            continue;
        // An empty OID in the portal settings means no particular usage is demanded.
        if (!oid.IsEmpty() && !CheckCertKeyUsage(certificate, oid.c_str()))
            continue;
        // After this filter, a certificate reaches fallback only if it has no extended key usage
        // list and its key usage bits include neither signature nor key agreement. Key
        // encipherment alone, for example, lands there.
        std::optional<std::vector<std::string>> usages = certificate.enhanced_key_usages();
        if (usages && !client_auth_by_extended_usage(*usages, nullptr)) {
            // Its extended key usage rules client authentication out: a
            // server would refuse it.
            KOV_DEBUG("Skip client cert %s: not for client authentication.\n", shown(certificate.subject()).c_str());
            continue;
        }
        (CheckCertKeyUsage(certificate) ? preferred : fallback).push_back(certificate);
    }
}

std::optional<kovplatform::Certificate> CKovMSServiceWin10::PickClientCertificate(
    const std::vector<kovplatform::Certificate>& candidates) {
    // A sole candidate is taken without asking and also saved, replacing the earlier choice. If a
    // second one turns up later, the saved one is still taken without a prompt.
    if (candidates.size() == 1) {
        SaveClientCertificateToReg(candidates[0]);
        return candidates[0];
    }
    // The remembered choice is looked for among the current candidates only, so one that has since
    // expired or been revoked is not brought back by it.
    std::optional<kovplatform::Certificate> taken = GetPreviousClientCertificate(candidates);
    if (taken)
        return taken;
    IKovAgentSink* sink = agent();
    std::optional<size_t> index = sink ? sink->ChooseClientCertificate(candidates) : std::nullopt;
    // No agent, no choice and an index beyond the list all end without a certificate, and the
    // remembered choice stays as it was. With two candidates, index 2 is refused.
    if (!index || *index >= candidates.size())
        return std::nullopt;
    SaveClientCertificateToReg(candidates[*index]);
    return candidates[*index];
}

std::optional<kovplatform::Certificate> CKovMSServiceWin10::LookupClientCertificate(const char* server,
                                                                                  const ClientCertRequest& request) {
    const std::string serverText = shown(server ? server : "");
    // A server that names no CA gets no certificate: which one it would take
    // is unknown, and offering one would show it to any server that asks.
    if (request.issuers.empty()) {
        KOV_ERROR("No client certificate is required by server %s.\n", serverText.c_str());
        return std::nullopt;
    }
    try {
        // PlatformErrors from here on, whether from reading the store or saving the choice, end as
        // "no certificate" in the catch below instead of reaching the request.
        const std::vector<kovplatform::Certificate> store = kovplatform::CertStore::my().enumerate();
        if (store.empty()) {
            KOV_INFO("Didn't find any client certificate.\n");
            return std::nullopt;
        }
        std::vector<kovplatform::Certificate> preferred;
        std::vector<kovplatform::Certificate> fallback;
        CollectClientCertCandidates(request, store, preferred, fallback);
        if (preferred.empty() && fallback.empty()) {
            KOV_ERROR("No acceptable client certificate issuer found for server %s.\n", serverText.c_str());
            return std::nullopt;
        }
        // The two lists are never mixed: the fallback certificates are considered only when no
        // preferred one exists. The list passed on is not empty, as tested above.
        std::optional<kovplatform::Certificate> taken = PickClientCertificate(preferred.empty() ? fallback : preferred);
        if (!taken)
            return std::nullopt;
        KOV_DEBUG("Found matched client certificate from issuer %s.\n", shown(taken->issuer()).c_str());
        {
            // The lock covers just the comparison and is released before the agent is called,
            // since the key check can block and would hold up other requests' lookups. Two threads
            // may therefore both check a key; the later one's result is kept.
            std::lock_guard lock(m_csClientCertLookup);
            // Since taken holds a value here, an empty m_lastVerifiedClientCert cannot match, and
            // the first lookup goes on to the key check.
            if (IsSameCertificate(taken, m_lastVerifiedClientCert)) {
                KOV_DEBUG("The client cert had been verified successfuly.\n");
                return taken;
            }
        }
        IKovAgentSink* sink = agent();
        // Without an agent nobody can confirm access, so having a private key is enough; the
        // candidates were already filtered for that.
        bool granted = sink ? sink->VerifyClientCertKeyAccess(*taken) : taken->has_private_key();
        if (!granted) {
            KOV_DEBUG("The client cert has been verified failure.\n");
            return std::nullopt;
        }
        KOV_DEBUG("The client cert is verified successfuly.\n");
        std::lock_guard lock(m_csClientCertLookup);
        // Stored only after access was granted, so a refused key is checked again at the next
        // lookup. Just one certificate is kept: switching between two repeats the check at each
        // switch.
        m_lastVerifiedClientCert = taken;
        return taken;
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Exception happen when retrieve all certificate from stores, error is %s.\n", error.what());
        return std::nullopt;
    }
}

CKovMSServiceWin10::ClientCertRequest CKovMSServiceWin10::IssuersFromCaNames(const std::vector<std::string>& names) {
    ClientCertRequest request;
    for (const std::string& name : names) {
        // "/C=US/O=Example/CN=Example CA" is kept as "/CN=Example CA". A name without "/CN=" is
        // dropped; if that leaves the list empty, LookupClientCertificate presents nothing.
        size_t cn = name.find("/CN=");
        if (cn == std::string::npos)
            continue;
        request.issuers.emplace_back(name.substr(cn).c_str());
        KOV_DEBUG("Client Certificate requires from issuer %s.\n", shown(name.substr(cn)).c_str());
    }
    return request;
}
