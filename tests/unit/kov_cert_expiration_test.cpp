// Validity of certificate files, compared with openssl x509 -checkend.
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "kov_cert_expiration.h"
#include "tls_peer.h"

using kovtest::TestPki;

namespace {

// A UTCTime or GeneralizedTime text offset seconds from now.
std::string asn1_time(long offset, bool generalized = false) {
    time_t when = time(nullptr) + offset;
    tm parts{};
    // The text ends in Z, so it has to be UTC; local time would shift the dates by the zone's
    // offset.
    gmtime_r(&when, &parts);
    char text[32];
    strftime(text, sizeof text, generalized ? "%Y%m%d%H%M%SZ" : "%y%m%d%H%M%SZ", &parts);
    return text;
}

// With -checkend, openssl exits with 0 when the certificate will still be valid after that many
// seconds.
bool openssl_says_valid_for(const std::string& path, long seconds) {
    return kovtest::run_command("openssl x509 -noout -checkend " + std::to_string(seconds) + " -in '" + path +
                                "' >/dev/null") == 0;
}

const std::string kExt = "basicConstraints = CA:false\n";

TEST(CertExpiration, AgreesWithOpenssl) {
    const TestPki& pki = TestPki::get();
    const std::string soon = pki.issue("soon", "ec:P-256", "int", kExt,
                                       "-startdate " + asn1_time(-3600) + " -enddate " + asn1_time(100));
    int32_t left = kov_verify_cert_expiration(soon.c_str(), 604800);
    // The end date was 100 seconds ahead when its text was made; up to five may pass while the
    // certificate is issued.
    EXPECT_GE(left, 95);
    EXPECT_LE(left, 100);
    // The margin of five seconds absorbs the time between the two checks: for 98 seconds left,
    // openssl is asked about 93 and 103.
    EXPECT_TRUE(openssl_says_valid_for(soon, left - 5));
    EXPECT_FALSE(openssl_says_valid_for(soon, left + 5));

    // GeneralizedTime (a year after 2049).
    const std::string late = pki.issue("late", "ec:P-256", "int", kExt, "-enddate 20550101000000Z");
    // The end lies decades ahead, so agreement with openssl also shows that the result is not
    // capped at 604800.
    left = kov_verify_cert_expiration(late.c_str(), 604800);
    EXPECT_TRUE(openssl_says_valid_for(late, left - 5));
    EXPECT_FALSE(openssl_says_valid_for(late, left + 5));
    EXPECT_GT(left, 0);
}

TEST(CertExpiration, NotValidOrUnreadable) {
    const TestPki& pki = TestPki::get();
    kovtest::TempDir dir;
    // Starts in one day and ends in two: the end date is still ahead, yet the result must be 0.
    const std::string future = pki.issue("future", "ec:P-256", "int", kExt,
                                         "-startdate " + asn1_time(86400, true) + " -enddate " +
                                             asn1_time(2 * 86400, true));
    kovtest::write_file(dir.file("garbage.pem"), "-----BEGIN CERTIFICATE-----\nnot base64\n");
    for (const std::string& path : {future, pki.expired, dir.file("missing.pem"), dir.file("garbage.pem")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(kov_verify_cert_expiration(path.c_str(), 604800), 0);
    }
    EXPECT_EQ(kov_verify_cert_expiration(nullptr, 0), 0);
}

}  // namespace
