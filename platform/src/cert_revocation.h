#pragma once
// Revocation information fetched from where a certificate says: the CRLs at
// its HTTP distribution points and the answer of its OCSP responder. Answers
// are cached until their next update; the fetches are those of one
// certificate check (revocation_fetch.h).
#include "revocation_fetch.h"

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace kovplatform::detail {

enum class RevocationAnswer { Unknown, Good, Revoked };

// The "http://" URLs of the certificate's CRL distribution points and of its
// OCSP responders (authority information access), at most four of each.
std::vector<std::string> crl_distribution_urls(X509* certificate);
std::vector<std::string> ocsp_responder_urls(X509* certificate);

// The CRLs of the distribution points, fetched or cached; those that cannot
// be fetched or parsed are left out. Their signatures are checked later, by
// the chain check that uses them.
std::vector<std::shared_ptr<X509_CRL>> fetch_distribution_point_crls(X509* certificate, RevocationFetch& fetch);

// The status the certificate's OCSP responders give, checked against the
// issuer and the trust store; Unknown when none answers usably.
RevocationAnswer query_ocsp(X509* certificate, X509* issuer, X509_STORE* trust, STACK_OF(X509) * chain,
                            RevocationFetch& fetch);

// Drops every cached answer and every source remembered as silent (tests).
void clear_revocation_cache();

}  // namespace kovplatform::detail
