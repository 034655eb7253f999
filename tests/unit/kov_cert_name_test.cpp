/*
 * Checks which host names a server certificate is accepted for. Where the rules agree with
 * openssl's, certificates are made by its command and its verdict on the same file is the expected
 * value; where they may differ, the expected values are written out. A certificate with an
 * embedded NUL in a DNS name is assembled in memory, and the pattern matcher is also run on its
 * own, without a certificate. The made files live in a temporary directory owned by the test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "hex.h"
#include "kov_cert_name.h"
#include "test_support.h"

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// A self-signed certificate made by "openssl req".
struct MadeCert {
    // Kept beside the parsed certificate because the openssl command reads the file, while the
    // code under test takes the X509.
    std::string path;
    Cert cert;
};

// The name becomes the file stem, so it must be unique within the directory. The common name and
// alternative names are put between single quotes in a shell command and must not contain one. An
// empty san leaves the extension out.
MadeCert make_cert(const kovtest::TempDir& dir, const std::string& name, const std::string& cn,
                   const std::string& san) {
    MadeCert made;
    made.path = dir.file(name + ".pem");
    std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -keyout " +
                          dir.file(name + ".key") + " -out " + made.path + " -subj '/CN=" + cn + "'";
    if (!san.empty())
        command += " -addext 'subjectAltName=" + san + "'";
    int status = 0;
    kovtest::command_output(command + " 2>/dev/null", &status);
    EXPECT_EQ(status, 0) << command;
    FILE* f = fopen(made.path.c_str(), "r");
    // If openssl wrote no file the certificate stays null, which the last expectation reports and
    // the callers check.
    if (f) {
        made.cert.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
        fclose(f);
    }
    EXPECT_TRUE(made.cert) << command;
    return made;
}

// openssl's verdict: -checkip for address literals, -checkhost otherwise.
bool openssl_matches(const std::string& path, const std::string& host, bool ip) {
    std::string out = kovtest::command_output("openssl x509 -noout -in " + path + (ip ? " -checkip " : " -checkhost ") +
                                           host);
    // For a mismatch openssl prints "does NOT match", which does not contain this text. A command
    // that fails to run also counts as no match.
    return out.find("does match") != std::string::npos;
}

TEST(CertName, AgreesWithOpensslCheckhost) {
    kovtest::TempDir dir;
    // The ip flag only selects openssl's option; CheckServerCertName gets the host text alone and
    // has to recognise an address itself.
    struct Check {
        const char* host;
        bool ip;
    };
    struct Case {
        const char* name;
        const char* cn;
        const char* san;
        std::vector<Check> checks;
    };
    // Certificates with names the two rule sets treat alike: when there are
    // DNS names, the common name matches none of the hosts.
    const std::vector<Case> cases = {
        {"dns", "unrelated.invalid", "DNS:gw.example.com,DNS:portal.example.com",
         {{"gw.example.com", false}, {"GW.Example.COM", false}, {"portal.example.com", false},
          {"other.example.com", false}, {"example.com", false}}},
        {"wild", "unrelated.invalid", "DNS:*.b.c",
         {{"a.b.c", false}, {"b.c", false}, {"x.a.b.c", false}, {"A.B.C", false}}},
        {"partial", "unrelated.invalid", "DNS:gw*.b.c", {{"gw1.b.c", false}, {"gx1.b.c", false}, {"b.c", false}}},
        {"onedot", "unrelated.invalid", "DNS:*.c", {{"a.c", false}}},
        {"ip", "unrelated.invalid", "IP:10.0.0.5,IP:2001:db8::5",
         {{"10.0.0.5", true}, {"10.0.0.6", true}, {"2001:db8::5", true}, {"2001:db8::6", true}}},
        {"cnonly", "gw.example.com", "", {{"gw.example.com", false}, {"other.example.com", false}}},
        {"cnwild", "*.example.com", "", {{"gw.example.com", false}, {"example.com", false}}},
    };
    for (const Case& c : cases) {
        MadeCert made = make_cert(dir, c.name, c.cn, c.san);
        ASSERT_TRUE(made.cert);
        for (const Check& check : c.checks) {
            bool expected = openssl_matches(made.path, check.host, check.ip);
            EXPECT_EQ(CheckServerCertName(made.cert.get(), check.host, 0), expected) << c.name << " " << check.host;
        }
    }
}

TEST(CertName, CommonNameFallbackAndFipsMode) {
    kovtest::TempDir dir;
    MadeCert san_miss = make_cert(dir, "sanmiss", "gw.example.com", "DNS:other.example.com");
    // With 0 as the last argument the common name is accepted although there are DNS names and
    // none matches. With 1 that fallback is refused, but the common name still counts when the
    // certificate has no alternative names.
    EXPECT_TRUE(CheckServerCertName(san_miss.cert.get(), "gw.example.com", 0));
    EXPECT_FALSE(CheckServerCertName(san_miss.cert.get(), "gw.example.com", 1));
    MadeCert no_san = make_cert(dir, "nosan", "gw.example.com", "");
    EXPECT_TRUE(CheckServerCertName(no_san.cert.get(), "gw.example.com", 1));
    MadeCert bracketed = make_cert(dir, "v6", "unrelated.invalid", "IP:2001:db8::5");
    // The brackets around an IPv6 address, as written in URLs, must not prevent a match with the
    // address in the certificate.
    EXPECT_TRUE(CheckServerCertName(bracketed.cert.get(), "[2001:db8::5]", 1));
    EXPECT_FALSE(CheckServerCertName(nullptr, "gw.example.com", 0));
}

// A DNS name with an embedded NUL ends the walk at that entry.
TEST(CertName, EmbeddedNulEndsTheAlternativeNames) {
    // Never signed and without a key: the check needs only the subject and the alternative names.
    Cert cert(X509_new());
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("cn.invalid"), -1,
                               -1, 0);
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    // Takes an explicit length so that a NUL stays part of the name. Ownership moves along: the
    // entry takes over the string, and the list takes over the entry.
    auto add_dns = [&](const char* bytes, int length) {
        GENERAL_NAME* entry = GENERAL_NAME_new();
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        ASN1_STRING_set(text, bytes, length);
        GENERAL_NAME_set0_value(entry, GEN_DNS, text);
        sk_GENERAL_NAME_push(names, entry);
    };
    // 25 bytes are the 14 of "gw.example.com", the NUL and the 10 of ".evil.test". Read as a C
    // string, the name would look like the wanted host.
    add_dns("gw.example.com\0.evil.test", 25);
    // This entry would match by itself, so a false result shows that the walk ended at the entry
    // before it.
    add_dns("gw.example.com", 14);
    // The extension receives an encoded copy, so the list can be freed right afterwards.
    X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, 0);
    GENERAL_NAMES_free(names);
    EXPECT_FALSE(CheckServerCertName(cert.get(), "gw.example.com", 1));
    EXPECT_FALSE(CheckServerCertName(cert.get(), "gw.example.com", 0)) << "the common name does not match either";
}

TEST(CertName, DomainPatterns) {
    struct Case {
        const char* host;
        const char* pattern;
        bool match;
    };
    // A star stands for at least one character within the first label: "gw*.b.c" takes "gw1.b.c"
    // but neither "gw.b.c" nor, for "*.b.c", the longer "x.a.b.c". Case and one trailing dot on
    // either side are ignored. Addresses do not match by wildcard, and a null pattern matches
    // nothing.
    const Case cases[] = {
        {"a.b.c", "*.b.c", true},     {"b.c", "*.b.c", false},       {"x.a.b.c", "*.b.c", false},
        {"10.1.2.3", "*.1.2.3", false}, {"fe80::1", "*.b.c", false},  {"gw1.b.c", "gw*.b.c", true},
        {"gw.b.c", "gw*.b.c", false}, {"1gw.b.c", "*gw.b.c", true},  {"a.b.c", "*.c", false},
        {"a.b.c", "a.*.c", false},    {"a.b.c.", "*.b.c", true},     {"A.B.C", "a.b.c.", true},
        {"a.b.c", nullptr, false},    {"a.bb.c", "*.b.c", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CheckDomainNameMatch(c.host, c.pattern), c.match)
            << c.host << " " << (c.pattern ? c.pattern : "(null)");
}

}  // namespace
