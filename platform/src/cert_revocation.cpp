/*
 * Finds out whether a certificate was revoked, from the CRLs at its distribution points and from
 * its OCSP responders. Both paths take the URLs out of the certificate, try a process-wide cache
 * and only then use the caller's RevocationFetch; usable results are cached with an expiry,
 * failures are not. A fetched CRL is handed back for the chain check to verify, whereas an OCSP
 * answer is verified here before it counts. One mutex guards the cache and is not held during a
 * fetch, so two threads may fetch the same source at once and the later result stays.
 */
#include "cert_revocation.h"

#include "kovplatform/http_client.h"
#include "openssl_handles.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <strings.h>
#include "kovplatform/clock.h"

namespace kovplatform::detail {
namespace {

constexpr size_t kMaxCrlBytes = 8u << 20;
constexpr size_t kMaxOcspBytes = 64u << 10;
// Counted over the whole certificate, not per distribution point, so one check asks at most four
// CRL URLs and four responders.
constexpr size_t kMaxUrlsPerCertificate = 4;
constexpr int64_t kDefaultLifetimeSeconds = 3600;   // an answer without a next update
constexpr int64_t kLongestLifetimeSeconds = 86400;  // never trusted longer than a day
constexpr long kOcspSkewSeconds = 300;

using OcspRequestHandle = std::unique_ptr<OCSP_REQUEST, OpensslDeleter<OCSP_REQUEST, OCSP_REQUEST_free>>;
using OcspResponseHandle = std::unique_ptr<OCSP_RESPONSE, OpensslDeleter<OCSP_RESPONSE, OCSP_RESPONSE_free>>;
using OcspBasicHandle = std::unique_ptr<OCSP_BASICRESP, OpensslDeleter<OCSP_BASICRESP, OCSP_BASICRESP_free>>;
using OcspCertIdHandle = std::unique_ptr<OCSP_CERTID, OpensslDeleter<OCSP_CERTID, OCSP_CERTID_free>>;

struct CachedCrl {
    // Shared, so a check can go on using a CRL after its cache entry was replaced or cleared.
    std::shared_ptr<X509_CRL> crl;
    int64_t expires = 0;
};
struct CachedOcsp {
    RevocationAnswer answer = RevocationAnswer::Unknown;
    int64_t expires = 0;
};
struct Cache {
    std::mutex lock;
    std::map<std::string, CachedCrl> crls;    // by URL
    std::map<std::string, CachedOcsp> ocsp;   // by DER of the certificate id
};
Cache& revocation_cache() {
    static Cache instance;
    return instance;
}

// Seconds since the epoch of an ASN.1 time; nullopt when it cannot be read.
std::optional<int64_t> epoch_of(const ASN1_TIME* time) {
    // ASN1_TIME_to_tm reads a null time as the current time, which would make a missing next
    // update look like one due right now.
    if (!time)
        return std::nullopt;
    struct tm parts {};
    if (ASN1_TIME_to_tm(time, &parts) != 1)
        return std::nullopt;
    // timegm takes the parts as UTC; mktime would shift them by the local time zone.
    return static_cast<int64_t>(timegm(&parts));
}

// A next update seven days ahead is cut to now + 86400, one two hours ahead is kept, and a missing
// one gives now + 3600. One in the past stays in the past, so that entry is never served from the
// cache.
int64_t expiry_from(const ASN1_TIME* next_update) {
    const int64_t now = now_seconds();
    std::optional<int64_t> next = epoch_of(next_update);
    int64_t until = next ? *next : now + kDefaultLifetimeSeconds;
    return std::min(until, now + kLongestLifetimeSeconds);
}

bool is_http_url(const char* text, int length) {
    return length > 7 && length < 2048 && strncasecmp(text, "http://", 7) == 0;
}

std::shared_ptr<X509_CRL> parse_crl(const std::string& bytes) {
    BioHandle bio = read_bio(bytes.data(), bytes.size());
    X509_CRL* crl = bio ? d2i_X509_CRL_bio(bio.get(), nullptr) : nullptr;
    if (!crl) {
        // The DER attempt has consumed the first BIO, so the PEM attempt needs a new one that
        // starts at the first byte again.
        bio = read_bio(bytes.data(), bytes.size());
        crl = bio ? PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    }
    // A PEM file leaves errors of the failed DER attempt in the thread's OpenSSL queue, where a
    // later caller could take them for its own.
    ERR_clear_error();
    return crl ? std::shared_ptr<X509_CRL>(crl, X509_CRL_free) : nullptr;
}

std::shared_ptr<X509_CRL> crl_at(const std::string& url, RevocationFetch& fetch) {
    {
        std::lock_guard guard(revocation_cache().lock);
        auto it = revocation_cache().crls.find(url);
        if (it != revocation_cache().crls.end() && it->second.expires > now_seconds())
            return it->second.crl;
    }
    std::optional<std::string> bytes = fetch.get(url, kMaxCrlBytes);
    if (!bytes)
        return nullptr;
    std::shared_ptr<X509_CRL> crl = parse_crl(*bytes);
    if (!crl) {
        fetch.note_unusable(url);
        return nullptr;
    }
    std::lock_guard guard(revocation_cache().lock);
    revocation_cache().crls[url] = CachedCrl{crl, expiry_from(X509_CRL_get0_nextUpdate(crl.get()))};
    return crl;
}

// The encoded id holds hashes of the issuer's name and key beside the serial number, so equal
// serial numbers of two issuers get different keys. It may contain zero bytes, which is why the
// string is built with an explicit length.
std::string certificate_id_key(OCSP_CERTID* id) {
    unsigned char* der = nullptr;
    int length = i2d_OCSP_CERTID(id, &der);
    std::string key = length > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(length)) : "";
    OPENSSL_free(der);
    return key;
}

// The status an OCSP answer gives for id, checked against the request it
// answers; Unknown when it cannot be used.
CachedOcsp read_ocsp_answer(const std::string& bytes, OCSP_REQUEST* request, OCSP_CERTID* id, X509_STORE* trust,
                            STACK_OF(X509) * chain) {
    // The early returns hand this back with the answer still Unknown, so callers need to test only
    // that field.
    CachedOcsp result;
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
    OcspResponseHandle response(d2i_OCSP_RESPONSE(nullptr, &cursor, static_cast<long>(bytes.size())));
    if (!response || OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL)
        return result;
    OcspBasicHandle basic(OCSP_response_get1_basic(response.get()));
    // No status is read before the signature holds. The chain offers certificates that may have
    // signed the answer; the trust store decides whether the signer is accepted.
    if (!basic || OCSP_basic_verify(basic.get(), chain, trust, 0) <= 0)
        return result;
    // 0 means two different nonces. -1 means that the responder sent none, which passes; the
    // validity times below then bound how old the answer can be.
    int nonce = OCSP_check_nonce(request, basic.get());
    if (nonce == 0 || nonce < -1)
        return result;  // a nonce that does not match: a replayed answer
    int status = -1;
    int reason = 0;
    ASN1_GENERALIZEDTIME* revoked_at = nullptr;
    ASN1_GENERALIZEDTIME* this_update = nullptr;
    ASN1_GENERALIZEDTIME* next_update = nullptr;
    // The times may be off by 300 seconds either way; the -1 sets no limit on the age of
    // this_update.
    if (OCSP_resp_find_status(basic.get(), id, &status, &reason, &revoked_at, &this_update, &next_update) != 1 ||
        OCSP_check_validity(this_update, next_update, kOcspSkewSeconds, -1) != 1)
        return result;
    // A responder's own "unknown" status matches neither case, so the answer stays Unknown and
    // query_ocsp goes on to the next URL.
    if (status == V_OCSP_CERTSTATUS_GOOD)
        result.answer = RevocationAnswer::Good;
    else if (status == V_OCSP_CERTSTATUS_REVOKED)
        result.answer = RevocationAnswer::Revoked;
    // A next update 100 seconds ago is still within the skew: the answer is used now, but its
    // expiry has passed and the next query asks again.
    result.expires = expiry_from(next_update);
    return result;
}

// The status a responder at url gives for id, checked; Unknown otherwise.
CachedOcsp ask_responder(const std::string& url, OCSP_CERTID* id, X509_STORE* trust, STACK_OF(X509) * chain,
                         RevocationFetch& fetch) {
    OcspRequestHandle request(OCSP_REQUEST_new());
    // OCSP_request_add0_id takes ownership of the id it is given, and the caller still needs its
    // own, so the request gets a copy. The copy is freed here only when the request did not take
    // it.
    OCSP_CERTID* copy = OCSP_CERTID_dup(id);
    if (!request || !copy || !OCSP_request_add0_id(request.get(), copy)) {
        OCSP_CERTID_free(copy);
        return {};
    }
    // Must come before the encoding, and the same request object goes to read_ocsp_answer, which
    // compares this nonce. A length of -1 selects OpenSSL's default.
    OCSP_request_add1_nonce(request.get(), nullptr, -1);
    unsigned char* der = nullptr;
    int length = i2d_OCSP_REQUEST(request.get(), &der);
    if (length <= 0)
        return {};
    std::string body(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    std::optional<std::string> bytes = fetch.post(url, body, "application/ocsp-request", kMaxOcspBytes);
    if (!bytes)
        return {};
    CachedOcsp answer = read_ocsp_answer(*bytes, request.get(), id, trust, chain);
    if (answer.answer == RevocationAnswer::Unknown)
        fetch.note_unusable(url);
    return answer;
}

}  // namespace

std::vector<std::string> crl_distribution_urls(X509* certificate) {
    std::vector<std::string> urls;
    auto* points = static_cast<STACK_OF(DIST_POINT)*>(
        X509_get_ext_d2i(certificate, NID_crl_distribution_points, nullptr, nullptr));
    for (int i = 0; points && i < sk_DIST_POINT_num(points) && urls.size() < kMaxUrlsPerCertificate; ++i) {
        DIST_POINT* point = sk_DIST_POINT_value(points, i);
        // Type 0 is a full name; the other form is relative to the CRL issuer and holds no URL.
        if (!point->distpoint || point->distpoint->type != 0)
            continue;
        GENERAL_NAMES* names = point->distpoint->name.fullname;
        for (int j = 0; j < sk_GENERAL_NAME_num(names) && urls.size() < kMaxUrlsPerCertificate; ++j) {
            GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
            if (name->type != GEN_URI)
                continue;
            const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
            const char* text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri));
            if (is_http_url(text, ASN1_STRING_length(uri)))
                urls.emplace_back(text, static_cast<size_t>(ASN1_STRING_length(uri)));
        }
    }
    sk_DIST_POINT_pop_free(points, DIST_POINT_free);
    ERR_clear_error();
    return urls;
}

std::vector<std::string> ocsp_responder_urls(X509* certificate) {
    std::vector<std::string> urls;
    STACK_OF(OPENSSL_STRING)* list = X509_get1_ocsp(certificate);
    for (int i = 0; list && i < sk_OPENSSL_STRING_num(list) && urls.size() < kMaxUrlsPerCertificate; ++i) {
        const char* text = sk_OPENSSL_STRING_value(list, i);
        if (text && is_http_url(text, static_cast<int>(std::strlen(text))))
            urls.emplace_back(text);
    }
    // Frees the strings along with the list; urls holds its own copies by now.
    X509_email_free(list);
    return urls;
}

std::vector<std::shared_ptr<X509_CRL>> fetch_distribution_point_crls(X509* certificate, RevocationFetch& fetch) {
    std::vector<std::shared_ptr<X509_CRL>> crls;
    for (const std::string& url : crl_distribution_urls(certificate))
        if (std::shared_ptr<X509_CRL> crl = crl_at(url, fetch))
            crls.push_back(std::move(crl));
    return crls;
}

RevocationAnswer query_ocsp(X509* certificate, X509* issuer, X509_STORE* trust, STACK_OF(X509) * chain,
                            RevocationFetch& fetch) {
    std::vector<std::string> urls = ocsp_responder_urls(certificate);
    if (urls.empty() || !issuer)
        return RevocationAnswer::Unknown;
    OcspCertIdHandle id(OCSP_cert_to_id(nullptr, certificate, issuer));
    if (!id)
        return RevocationAnswer::Unknown;
    const std::string key = certificate_id_key(id.get());
    {
        std::lock_guard guard(revocation_cache().lock);
        auto it = revocation_cache().ocsp.find(key);
        if (it != revocation_cache().ocsp.end() && it->second.expires > now_seconds())
            return it->second.answer;
    }
    for (const std::string& url : urls) {
        CachedOcsp answer = ask_responder(url, id.get(), trust, chain, fetch);
        ERR_clear_error();
        // Tested before the answer is looked at, so a cancelled check returns Unknown and caches
        // nothing, even if this responder had answered.
        if (fetch.cancelled())
            return RevocationAnswer::Unknown;
        if (answer.answer == RevocationAnswer::Unknown)
            continue;
        // The first usable answer ends the search, Good as well as Revoked; later responders are
        // not asked.
        std::lock_guard guard(revocation_cache().lock);
        revocation_cache().ocsp[key] = answer;
        return answer.answer;
    }
    return RevocationAnswer::Unknown;
}

void clear_revocation_cache() {
    {
        std::lock_guard guard(revocation_cache().lock);
        revocation_cache().crls.clear();
        revocation_cache().ocsp.clear();
    }
    forget_unanswered_revocation_sources();
}

}  // namespace kovplatform::detail
