/*
 * Checks how OpenSSL verification errors are sorted into certificate conditions and how sets of
 * conditions behave. A code passes through classify_x509_error to one condition, conditions gather
 * in a set, and without() takes away those a caller tolerates, leaving the ones to refuse.
 */
#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include "kovplatform/cert_conditions.h"
#include "kovplatform/http_client.h"

using namespace kovplatform;

// An unavailable or expired CRL means RevocationFailure and not Revoked, because neither says that
// the certificate was withdrawn. Codes without a condition of their own, such as a bad signature,
// give Other.
TEST(CertConditions, VerificationErrorsMapToTheConditionsCallersIgnoreOrRefuse) {
    struct Case {
        int error;
        CertCondition condition;
    } cases[] = {
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, CertCondition::Untrusted},
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, CertCondition::Untrusted},
        {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, CertCondition::Untrusted},
        {X509_V_ERR_HOSTNAME_MISMATCH, CertCondition::InvalidName},
        {X509_V_ERR_IP_ADDRESS_MISMATCH, CertCondition::InvalidName},
        {X509_V_ERR_CERT_HAS_EXPIRED, CertCondition::Expired},
        {X509_V_ERR_CERT_NOT_YET_VALID, CertCondition::Expired},
        {X509_V_ERR_CERT_REVOKED, CertCondition::Revoked},
        {X509_V_ERR_UNABLE_TO_GET_CRL, CertCondition::RevocationFailure},
        {X509_V_ERR_CRL_HAS_EXPIRED, CertCondition::RevocationFailure},
        {X509_V_ERR_INVALID_PURPOSE, CertCondition::WrongUsage},
        {X509_V_ERR_INVALID_CA, CertCondition::WrongUsage},
        {X509_V_ERR_PATH_LENGTH_EXCEEDED, CertCondition::WrongUsage},
        {X509_V_ERR_CERT_SIGNATURE_FAILURE, CertCondition::Other},
        {X509_V_ERR_EE_KEY_TOO_SMALL, CertCondition::Other},
    };
    for (const Case& c : cases)
        EXPECT_EQ(classify_x509_error(c.error), c.condition) << X509_verify_cert_error_string(c.error);
}

TEST(CertConditions, SetKeepsEnumOrderAndSubtracts) {
    CertConditionSet found{CertCondition::Revoked, CertCondition::Untrusted, CertCondition::InvalidName};
    CertConditionSet lenient{CertCondition::Untrusted, CertCondition::InvalidName};
    // Revoked was put in first but prints last: the order follows the enum, not insertion.
    EXPECT_EQ(found.to_string(), "untrusted, invalid name, revoked");
    EXPECT_EQ(found.without(lenient).values(), std::vector<CertCondition>{CertCondition::Revoked});
    // Subtracting a larger set is fine; members that are not present are ignored.
    EXPECT_TRUE(lenient.without(found).empty());
    EXPECT_EQ(http_error_for_condition(CertCondition::Untrusted), kHttpErrorCertAuthorityInvalid);
    EXPECT_EQ(http_error_for_condition(CertCondition::Revoked), kHttpErrorCertRevoked);
}
