#include <gtest/gtest.h>

#include <string>

#include "kov_secret_mask.h"

namespace {

// Every secret name the system reads or writes: requests, replies, portal and
// gateway configurations, tunnel keys, settings and headers.
constexpr const char* kSecretNames[] = {
    "passwd", "password", "pwd", "pass", "new-password", "new-passwd", "saved-passwd", "secure-id", "passcode",
    "client-cert-passcode", "proxypasswd", "uninstall-passwd", "passphrase", "otp", "prelogin-cookie",
    "portal-userauthcookie", "portal-prelogonuserauthcookie", "userauthcookie", "authcookie",
    "scep-cert-auth-cookie", "cookie", "hs-key", "enc-hs-key", "akey", "ekey", "akey-s2c", "akey-c2s", "ekey-s2c",
    "ekey-c2s", "agent-user-override-key", "tunnel-opaque", "token", "uploadtoken", "saml-request",
    "https-request", "secret", "private-key", "authorization", "proxy-authorization",
};

TEST(SecretMask, EveryNameLosesItsValueInEveryForm) {
    for (const char* name : kSecretNames) {
        std::string upper = name;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::string n = name;
        const std::pair<std::string, std::string> forms[] = {
            {"<r><" + n + ">S3cr3t</" + n + "><x>1</x></r>", "<r><" + n + ">******</" + n + "><x>1</x></r>"},
            {"<r><" + upper + ">S3cr3t</" + upper + "></r>", "<r><" + upper + ">******</" + upper + "></r>"},
            {"<" + n + " a=\"1\"><val>S3cr3t</val><bits>128</bits></" + n + ">",
             "<" + n + " a=\"1\">******</" + n + ">"},
            {"<o><e " + n + "=\"S3cr3t\" k='1'/></o>", "<o><e " + n + "=\"******\" k='1'/></o>"},
            {"user=bob&" + n + "=S3cr3t&ok=1", "user=bob&" + n + "=******&ok=1"},
            {"GET /t?" + n + "=S3cr3t HTTP/1.1", "GET /t?" + n + "=****** HTTP/1.1"},
            {"{\"" + n + "\": \"S3\\\"cr3t\", \"n\": 1}", "{\"" + n + "\": \"******\", \"n\": 1}"},
            {upper + ": S3cr3t\r\nHost: h\r\n", upper + ": ******\r\nHost: h\r\n"},
            {"<m>&lt;" + n + "&gt;S3cr3t&lt;/" + n + "&gt;</m>", "<m>&lt;" + n + "&gt;******&lt;/" + n + "&gt;</m>"},
        };
        for (const auto& [text, masked] : forms) {
            EXPECT_EQ(kov_mask_secrets_for_log(text), masked) << text;
            EXPECT_TRUE(kov_is_secret_name(name)) << name;
        }
    }
}

TEST(SecretMask, StructureAndNeighboursSurvive) {
    struct Case {
        const char* text;
        const char* masked;
    };
    const Case cases[] = {
        // nested elements of the same name end at the right end tag
        {"<token><token>a</token>b</token><n>1</n>", "<token>******</token><n>1</n>"},
        // a secret deep inside a configuration
        {"<c><gws><entry name=\"g\"><ipsec><ekey-c2s><bits>256</bits><val>AA</val></ekey-c2s></ipsec></entry></gws></c>",
         "<c><gws><entry name=\"g\"><ipsec><ekey-c2s>******</ekey-c2s></ipsec></entry></gws></c>"},
        {"<passwd type=\"a>b\">p&lt;q</passwd>", "<passwd type=\"a>b\">******</passwd>"},
        {"<r><hs-key/><x>1</x></r>", "<r><hs-key/><x>1</x></r>"},
        // names that merely resemble secrets are kept
        {"<passwd-expire-days>5</passwd-expire-days><tokens>t</tokens><password-label>P</password-label>"
         "<can-save-password>yes</can-save-password><keys>k</keys>",
         "<passwd-expire-days>5</passwd-expire-days><tokens>t</tokens><password-label>P</password-label>"
         "<can-save-password>yes</can-save-password><keys>k</keys>"},
        {"https://portal/login", "https://portal/login"},
        // cut texts show nothing after a secret's start
        {"<r><saml-request>PHNhbWw+</saml-request", "<r><saml-request>"},
        {"<r><cookie", "<r><cookie"},
        {"<r><pwd a=\"x", "<r><pwd"},
        {"a=1&passwd=abc", "a=1&passwd=******"},
        {"{\"token\": \"abc", "{\"token\": \"******"},
        // PEM private keys lose their body, certificates stay
        {"-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n",
         "-----BEGIN PRIVATE KEY-----******-----END PRIVATE KEY-----\n"},
        {"x\n-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIB\n", "x\n-----BEGIN ENCRYPTED PRIVATE KEY-----******"},
        {"-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----",
         "-----BEGIN RSA PRIVATE KEY-----******-----END RSA PRIVATE KEY-----"},
        {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
         "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
        {"no markup", "no markup"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kov_mask_secrets_for_log(c.text), c.masked) << c.text;
    EXPECT_EQ(kov_mask_secrets_for_log(nullptr), "");
    EXPECT_EQ(kov_mask_secrets("<pwd>1</pwd>&pass=2", ""), "<pwd></pwd>&pass=");
}

}  // namespace
