/*
 * Reduces OpenSSL's many certificate verification errors to a few conditions and puts those into
 * words. classify_x509_error maps several codes to one condition, so the exact code cannot be
 * recovered from its result. The names serve single conditions and, joined by commas, whole sets.
 */
#include "kovplatform/cert_conditions.h"

#include <openssl/x509_vfy.h>

#include <string>

namespace kovplatform {

std::string_view cert_condition_name(CertCondition condition) {
    switch (condition) {
    case CertCondition::Untrusted: return "untrusted";
    case CertCondition::InvalidName: return "invalid name";
    case CertCondition::Expired: return "expired";
    case CertCondition::Revoked: return "revoked";
    case CertCondition::RevocationFailure: return "revocation failure";
    case CertCondition::WrongUsage: return "wrong usage";
    case CertCondition::Other: return "other";
    }
    // Reached when the value matches no enumerator, as a cast from an integer can produce.
    return "other";
}

std::string CertConditionSet::to_string() const {
    std::string out;
    for (CertCondition c : values()) {
        // The separator goes before every name but the first, so an empty set gives an empty
        // string and two conditions read like "untrusted, expired".
        if (!out.empty())
            out += ", ";
        out += cert_condition_name(c);
    }
    return out;
}

CertCondition classify_x509_error(int x509_error) {
    switch (x509_error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
        return CertCondition::Untrusted;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
        return CertCondition::InvalidName;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    // A certificate whose validity has not begun yet, or whose dates cannot be read, counts as
    // Expired too.
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return CertCondition::Expired;
    case X509_V_ERR_CERT_REVOKED:
        return CertCondition::Revoked;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    // An outdated revocation list is a failure to check revocation, not an expired certificate, so
    // it belongs here and not under Expired.
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    // The missing key usage concerns signing revocation lists, so it is grouped with them; the one
    // for signing certificates is under WrongUsage.
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
    case X509_V_ERR_CRL_PATH_VALIDATION_ERROR:
        return CertCondition::RevocationFailure;
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE:
    case X509_V_ERR_INVALID_NON_CA:
    case X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED:
        return CertCondition::WrongUsage;
    // X509_V_OK has no case and would also come out as Other, so the result means something for a
    // failed verification alone.
    default:
        return CertCondition::Other;
    }
}

}  // namespace kovplatform
