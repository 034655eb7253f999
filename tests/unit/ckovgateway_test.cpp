// The gateway session record: its defaults, bounded user and domain texts,
// the enciphered cookie and proxy, the certificate question, copies, the
// address choice without the network, and the VPN event error texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/CKovCfgGateway.h"
#include "gateway/CKovGateway.h"
#include "service/CKovMSService.h"
#include "conversation_test_support.h"
#include "log_capture.h"

namespace {

class GatewayRecordTest : public ::testing::Test {
protected:
    kovtest::ConversationFixture f_;
};

TEST_F(GatewayRecordTest, NewGatewayDefaults) {
    // This record has no service and no host. GetHost() still returns an empty string for the null
    // m_pszHost, so callers can use the result as text. The -1 latencies stay distinct from a
    // measured 0.
    CKovGateway gateway;
    EXPECT_EQ(gateway.m_saml.authStatus, -2);
    EXPECT_FALSE(gateway.IsSamlAuth());
    EXPECT_FALSE(gateway.IsCasAuth());
    EXPECT_EQ(gateway.m_nPreTunnelLatency, -1);
    EXPECT_EQ(gateway.m_nPostTunnelLatency, -1);
    EXPECT_EQ(gateway.m_nPort, 0);
    EXPECT_EQ(gateway.m_nAuthCookieLen, 0);
    EXPECT_EQ(gateway.m_pszHost, nullptr);
    EXPECT_STREQ(gateway.GetHost(), "");
    EXPECT_EQ(gateway.GetGatewayUserType(), 0);
}

// The limits leave room for a terminator: 3839 + 1 is 3840, three times 1280, and 1279 + 1 is
// 1280. A percent escape takes three characters for one raw byte, so the encoded form needs the
// larger share.
TEST_F(GatewayRecordTest, UserAndDomainAreBoundedWithoutCuttingEscapes) {
    CKovGateway gateway(f_.service, "gw");
    std::string user(4000, 'u');
    gateway.UpdateUserName(user.c_str(), user.c_str());
    EXPECT_EQ(std::strlen(gateway.m_userName), 3839u);
    EXPECT_EQ(std::strlen(gateway.m_szUserNameRaw), 1279u);

    // An escape that would straddle the bound is left out whole.
    for (size_t pad : {3837u, 3838u}) {
        // With 3839 characters allowed, a pad of 3837 leaves room for "%2" and a pad of 3838 only
        // for "%". Either fragment would be a broken escape, so the kept text must end with the
        // padding.
        std::string encoded = std::string(pad, 'a') + "%2Fend";
        gateway.UpdateUserName(encoded.c_str(), "raw");
        std::string kept = gateway.m_userName;
        EXPECT_EQ(kept, std::string(pad, 'a')) << pad;
    }
    // The escape would bring the length to 765 + 3 = 768. The result stops at 765, so the domain
    // follows the same rule as the user name.
    std::string domain = std::string(765, 'd') + "%5C";
    gateway.UpdateDomainName(domain.c_str(), "corp");
    EXPECT_EQ(std::string(gateway.m_szDomain), std::string(765, 'd'));
    EXPECT_STREQ(gateway.m_szDomainRaw, "corp");

    // This marker stands for no domain and empties both forms. The raw argument "corp" is ignored
    // and the values from the calls above do not survive.
    gateway.UpdateDomainName("(empty_domain)", "corp");
    EXPECT_STREQ(gateway.m_szDomain, "");
    EXPECT_STREQ(gateway.m_szDomainRaw, "");

    kovtest::LogCapture log(2);
    gateway.UpdateUserName(nullptr, "x");
    EXPECT_TRUE(log.contains("Invalid parameter for UpdateUserName()."));
    // The name is split at the backslash into domain and user. The raw user keeps its space while
    // the encoded one turns it into "+". Setting it also switches the user type from the default 0
    // to 2.
    gateway.SetCCUsername("CORP\\jane doe");
    EXPECT_STREQ(gateway.m_szDomainRaw, "CORP");
    EXPECT_STREQ(gateway.m_szCCUserNameRaw, "jane doe");
    EXPECT_STREQ(gateway.m_szCCUserName, "jane+doe");
    EXPECT_EQ(gateway.bUseCCUser, 1);
    EXPECT_EQ(gateway.GetGatewayUserType(), 2);
}

TEST_F(GatewayRecordTest, CookieIsKeptEncipheredAndFailsCleanly) {
    CKovGateway gateway(f_.service, "gw");
    const char* cookie = "0123456789abcdef0123456789abcdef";
    ASSERT_EQ(gateway.SetAuthCookie(cookie), 1);
    EXPECT_GT(gateway.m_nAuthCookieLen, 0);
    // Cipher text may contain zero bytes, so the string is built with the stored length. Built as
    // a C string, it could end early and the search would miss the rest.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(gateway.m_encAuthCookie), gateway.m_nAuthCookieLen)
                  .find("0123456789"),
              std::string::npos);
    {
        // The decrypted cookie goes into a caller's local object, and the inner scope ends that
        // object's life as soon as it has been compared.
        KovPlainCookie plain;
        ASSERT_TRUE(gateway.GetAuthCookie(plain));
        EXPECT_STREQ(plain.text, cookie);
    }
    EXPECT_EQ(gateway.m_szAuthCookie[0], '\0') << "the shared member never holds the plain cookie";

    // A cookie the 128-byte slot cannot hold, no cookie, and no service:
    // each leaves no cookie at all.
    std::string huge(200, 'c');
    // A valid cookie is still stored at this point. The refused call must remove it, since keeping
    // it would leave the old session's cookie behind a failed update.
    EXPECT_EQ(gateway.SetAuthCookie(huge.c_str()), 0);
    EXPECT_EQ(gateway.m_nAuthCookieLen, 0);
    KovPlainCookie none;
    EXPECT_FALSE(gateway.GetAuthCookie(none));
    // A good cookie is stored again so that the null call on the next line has something to clear.
    EXPECT_EQ(gateway.SetAuthCookie(cookie), 1);
    EXPECT_EQ(gateway.SetAuthCookie(nullptr), 0);
    EXPECT_FALSE(gateway.HasAuthCookie());
    // Without a service the cookie cannot be enciphered, so the call fails and does not fall back
    // to storing it in plain form.
    CKovGateway orphan;
    EXPECT_EQ(orphan.SetAuthCookie(cookie), 0);
    EXPECT_FALSE(orphan.HasAuthCookie());

    // A damaged cipher text never comes back as a cookie.
    ASSERT_EQ(gateway.SetAuthCookie(cookie), 1);
    // XOR with a non-zero value always changes the byte. The successful call just before ensures
    // that there is a last byte to change.
    gateway.m_encAuthCookie[gateway.m_nAuthCookieLen - 1] ^= 0x5A;
    KovPlainCookie damaged;
    EXPECT_FALSE(gateway.GetAuthCookie(damaged));
    // The output must be empty as well as the result false, so a caller that ignores the result
    // gets no half-deciphered text.
    EXPECT_STREQ(damaged.text, "");
}

TEST_F(GatewayRecordTest, CredentialComesFromTheServiceStillEnciphered) {
    CKovGateway gateway(f_.service, "gw");
    f_.service->SetUserName("jane%40corp");
    ASSERT_EQ(f_.service->SetPassword("pa%26ss"), 1);
    ASSERT_EQ(gateway.SetGatewayUserCredential(1), 1);
    EXPECT_STREQ(gateway.m_userName, "jane%40corp");
    ASSERT_GT(gateway.m_nEncryptedPasswordLen, 0);
    char plain[768];
    // The gateway took over the service's cipher text, so the service can decipher it from the
    // gateway's buffer. The result still has its "%26", showing that the password stays
    // URL-encoded throughout.
    ASSERT_EQ(f_.service->GetPassword(plain, sizeof plain, gateway.m_encPassword, gateway.m_nEncryptedPasswordLen), 1);
    EXPECT_STREQ(plain, "pa%26ss");

    // With the certificate user the user stays; another type takes nothing.
    gateway.SetCCUsername("bob");
    ASSERT_EQ(gateway.SetGatewayUserCredential(1), 1);
    EXPECT_STREQ(gateway.m_szCCUserName, "bob");
    kovtest::LogCapture log(2);
    // The earlier call left a password in the record. An unknown type has to reset its length to
    // 0, otherwise the old credential would remain usable after the failure.
    EXPECT_EQ(gateway.SetGatewayUserCredential(5), 0);
    EXPECT_EQ(gateway.m_nEncryptedPasswordLen, 0);
    EXPECT_TRUE(log.contains("Unknown user type 5"));
}

TEST_F(GatewayRecordTest, ProxyIsKeptEncipheredAndComesBackWhole) {
    CKovGateway gateway(f_.service, "gw");
    // Value initialisation zeroes the whole struct, so fields that are not set below read as
    // empty.
    ProxyParams proxy{};
    // The colons and brackets of an IPv6 literal must survive the round trip, so that the host
    // stays separate from the port.
    std::strcpy(proxy.host, "[fd00::8]");
    std::strcpy(proxy.user, "proxy-user");
    std::strcpy(proxy.password, "proxy-secret-pw");
    proxy.port = 3128;
    gateway.SetProxy(&proxy);
    ASSERT_TRUE(gateway.HasProxy());
    ProxyParams back{};
    ASSERT_TRUE(gateway.GetProxy(back));
    EXPECT_STREQ(back.host, "[fd00::8]");
    EXPECT_STREQ(back.password, "proxy-secret-pw");
    EXPECT_EQ(back.port, 3128);
    // The copy starts without a service, yet it can read the proxy afterwards. The clone must
    // therefore bring along both the cipher text and whatever is needed to decipher it.
    CKovGateway copy;
    ASSERT_TRUE(copy.FullClone(gateway));
    ASSERT_TRUE(copy.GetProxy(back));
    EXPECT_STREQ(back.user, "proxy-user");

    ProxyParams unused{};
    // Setting a proxy with an empty host removes the stored one. No separate clear call is needed.
    gateway.SetProxy(&unused);
    EXPECT_FALSE(gateway.HasProxy());
    // The variable still holds the proxy read earlier. A failed read has to blank it, or the
    // caller could go on using the old host.
    EXPECT_FALSE(gateway.GetProxy(back));
    EXPECT_STREQ(back.host, "");
}

// Bits 0x1 and 0x2 are both required, and 0x1003 shows that an unrelated bit does no harm. In FIPS
// mode 0x3 is no longer enough and 0x4 is needed too. Bit 0x4000 turns the answer to no even with
// 0x3 set.
TEST_F(GatewayRecordTest, CertificateIsVerifiedOnlyWithChainAndName) {
    struct Case {
        uint32_t flags;
        bool fips;
        bool verified;
    } cases[] = {
        {0x1, false, false}, {0x2, false, false}, {0x3, false, true},  {0x1003, false, true},
        {0x3, true, false},  {0x7, true, true},   {0x4003, false, false}, {0, false, false},
    };
    CKovGateway gateway(f_.service, "gw");
    for (const Case& c : cases) {
        // The mode belongs to the service and the flags to the gateway. IsServerCertVerified()
        // combines them at each call, so one record can serve all rows.
        f_.service->Mode().SetFipsCcActive(c.fips);
        gateway.m_nCertFlags = c.flags;
        EXPECT_EQ(gateway.IsServerCertVerified(), c.verified) << std::hex << c.flags << " fips " << c.fips;
    }
    f_.service->Mode().SetFipsCcActive(false);
}

TEST_F(GatewayRecordTest, FullCloneCopiesEverythingIntoTextsOfItsOwn) {
    CKovCfgGateway entry;
    ASSERT_EQ(entry.SetData("gw.example:4443", "East & West", 3, false, true, "[2001:db8::5]", false), 0);
    // The source is on the heap so that it can be destroyed while the copy is still in use.
    auto* source = new CKovGateway();
    // Here m_host is the pointer to the service. The configured host name is the separate text
    // m_pszHost.
    source->m_host = f_.service;
    source->ParseCfg(&entry, false);
    EXPECT_EQ(source->m_nPriority, 3);
    EXPECT_EQ(source->m_nOrigPriority, 3);
    EXPECT_EQ(source->m_bManual, 1);
    EXPECT_STREQ(source->m_szDescription, "East & West");
    EXPECT_STREQ(source->m_pszIPv6Host, "2001:db8::5");
    // The configured "[2001:db8::5]" is kept in two forms, bare and bracketed. Both have to be
    // filled from the one setting.
    EXPECT_STREQ(source->m_pszIPv6HostBracketed, "[2001:db8::5]");
    // As if resolved.
    source->m_pszRemoteHost = kov_strdup("198.51.100.9");
    source->m_pszIPv4Address = kov_strdup("198.51.100.9");
    source->m_pszIPv6Address = kov_strdup("[2001:db8::99]");
    source->m_pszConfig = kov_strdup("<config/>");
    source->m_pszHipNotification = kov_strdup("<notification>x</notification>");
    std::strcpy(source->m_szRemoteHostV6, "2001:db8::99");
    source->m_nPostTunnelLatency = 17;
    source->m_bReportLatency = 1;
    ASSERT_EQ(source->SetAuthCookie("cookie-value"), 1);

    CKovGateway copy;
    ASSERT_TRUE(copy.FullClone(*source));
    EXPECT_STREQ(copy.m_pszIPv4Address, "gw.example:4443") << "the configured host again";
    EXPECT_STREQ(copy.m_pszIPv6Address, "[2001:db8::5]");
    EXPECT_STREQ(copy.m_pszServerName, "gw.example:4443");
    EXPECT_STREQ(copy.m_pszRemoteHost, "198.51.100.9");
    EXPECT_STREQ(copy.m_szRemoteHostV6, "2001:db8::99");
    EXPECT_EQ(copy.m_nPostTunnelLatency, 17);
    EXPECT_EQ(copy.m_bHandedOver, 0u);
    KovPlainCookie plain;
    ASSERT_TRUE(copy.GetAuthCookie(plain));
    EXPECT_STREQ(plain.text, "cookie-value");
    // Equal contents would not prove a deep copy. The pointers must differ too, or both records
    // would refer to one allocation.
    EXPECT_NE(copy.m_pszHost, source->m_pszHost);
    EXPECT_NE(copy.m_pszConfig, source->m_pszConfig);
    // The copy outlives its source (ASan sees any shared text).
    delete source;
    EXPECT_STREQ(copy.m_pszHost, "gw.example:4443");
    EXPECT_STREQ(copy.m_pszConfig, "<config/>");

    // A shared copy leaves the texts to their owner.
    CKovGateway owner(f_.service, "owner.example");
    {
        CKovGateway shared;
        // Without a third argument Clone() shares the texts, as the equal pointers show. The inner
        // scope then destroys the shared copy, which must not free them, and the owner's host is
        // read once more afterwards.
        ASSERT_TRUE(shared.Clone(owner, false));
        EXPECT_EQ(shared.m_pszHost, owner.m_pszHost);
    }
    EXPECT_STREQ(owner.GetHost(), "owner.example");
}

// A record whose state differs from a new one's wherever a copy could
// leave something behind, the tunnel's answers among them.
void FillState(CKovGateway& gateway, CKovMSService* service) {
    // The service has to be set before the cookie and proxy below, because a record without one
    // cannot encipher a cookie and SetAuthCookie() would return 0.
    gateway.m_host = service;
    gateway.m_nCertFlags = KOV_GW_CERT_CHAIN_VERIFIED | KOV_GW_CERT_NAME_MATCHES;
    gateway.m_bLoggedIn = 1;
    gateway.m_bJnlpEndsEarly = true;
    gateway.m_strPreferredIP = "10.0.0.7";
    std::strcpy(gateway.m_szJnlpArg13, "arg13");
    std::strcpy(gateway.m_szClientIP, "192.0.2.10");
    gateway.m_clientIPv6[15] = 1;
    gateway.m_nHandshakeTime = 41;
    gateway.m_nPort = 4443;
    gateway.m_nPriority = 2;
    gateway.m_strPreVpnConnectError = "pre failed";
    std::strcpy(gateway.m_userName, "alice");
    std::strcpy(gateway.m_szDomain, "corp");
    std::strcpy(gateway.m_szDescription, "source description");
    gateway.m_saml.authStatus = 1;
    gateway.m_saml.casAuth = "yes";
    gateway.m_pszAuthMethod = "certificate";
    gateway.m_strToken = "token";
    gateway.m_strKovOSVersion = "10.1.4";
    gateway.m_strClientIp = "10.8.0.2";
    gateway.m_strClientIpv6 = "fd00::2";
    gateway.m_strInTunnelGwCertChksum = "abc123";
    gateway.m_bAttempted = true;
    gateway.m_strLastHipSentTime = "12:00";
    gateway.m_dwHipReportDelay = 300;
    gateway.m_tLastHipCheckSent = 1700000000;
    gateway.m_nPostTunnelLatency = 9;
    gateway.m_bReportLatency = 1;
    // A failed ASSERT returns only from this helper, not from the test that called it. The test
    // therefore goes on to its own checks with a partly filled record.
    ASSERT_EQ(gateway.SetAuthCookie("cookie-value"), 1);
    ProxyParams proxy{};
    std::strcpy(proxy.host, "proxy.example");
    proxy.port = 3128;
    gateway.SetProxy(&proxy);
    const unsigned char der[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    gateway.PinAcceptedCertificate(der, sizeof der);
}

// The reference selects the base-class part of the record, so == compares the copied state and
// leaves out the members CKovGateway adds itself. Nothing is copied, so the result is valid only
// as long as the gateway.
const KovGatewayState& StateOf(const CKovGateway& gateway) {
    return gateway;
}

TEST_F(GatewayRecordTest, CloneTakesTheWholeStateAndKeepsItsOwnParts) {
    CKovGateway source(f_.service, "gw.example");
    FillState(source, f_.service);
    // If the source equalled a new record, a clone that copied nothing could pass the comparisons
    // below.
    ASSERT_FALSE(StateOf(source) == KovGatewayState{}) << "the source differs from a new record";

    struct Case {
        const char* name;
        bool keepDescription;
        bool deep;
    };
    for (const Case& c : {Case{"shared", false, false}, Case{"own texts", false, true},
                          Case{"own description", true, true}}) {
        SCOPED_TRACE(c.name);
        // The copy begins with a host, a description and a plain-cookie buffer of its own, so
        // anything the clone fails to replace or clear shows up.
        CKovGateway copy(f_.service, "copy.example");
        std::strcpy(copy.m_szDescription, "copy description");
        std::strcpy(copy.m_szAuthCookie, "left over");
        ASSERT_TRUE(copy.Clone(source, c.keepDescription, c.deep));

        KovGatewayState expected;
        // The assignment takes only the state part of the source. It uses the state's own
        // assignment, not Clone(), and so gives an independent value to compare with.
        expected = source;
        if (c.keepDescription) {
            // The buffer is cleared first because the new text is shorter. Writing the 16
            // characters of "copy description" over the 18 of "source description" would leave the
            // final "n" behind the terminator, which matters if whole buffers are compared.
            std::memset(expected.m_szDescription, 0, sizeof expected.m_szDescription);
            std::strcpy(expected.m_szDescription, "copy description");
        }
        EXPECT_TRUE(StateOf(copy) == expected);
        EXPECT_EQ(copy.m_szAuthCookie[0], '\0') << "the plain-cookie buffer stays empty";
        // The flag is 1 when the texts belong to another record and 0 when the copy has its own.
        // It has to agree with the pointer check on the next line.
        EXPECT_EQ(copy.m_bHandedOver, c.deep ? 0u : 1u);
        EXPECT_EQ(copy.m_pszHost == source.m_pszHost, !c.deep);
        EXPECT_STREQ(copy.GetHost(), "gw.example");
    }

    // A HIP round's results go back to the live record, nothing else does.
    CKovGateway live(f_.service, "gw.example");
    // The live record gets port 443 while the source has 4443. The later check on 443 can then
    // tell a HIP-only copy from a full one.
    live.m_nPort = 443;
    live.m_pszHipNotification = kov_strdup("<old/>");
    source.m_pszHipNotification = kov_strdup("<notification>x</notification>");
    live.CopyHipStateFrom(source);
    // Both sides are compared as their HIP base part, so differences in the rest of the records do
    // not count.
    EXPECT_TRUE(static_cast<const KovGatewayHipState&>(live) == source);
    EXPECT_STREQ(live.m_pszHipNotification, "<notification>x</notification>");
    // The live record needs its own copy of the notification, replacing "<old/>". Sharing the
    // pointer would tie the text to the life of the source.
    EXPECT_NE(live.m_pszHipNotification, source.m_pszHipNotification);
    EXPECT_EQ(live.m_nPort, 443);
    EXPECT_TRUE(live.m_strClientIp.IsEmpty());
}

TEST_F(GatewayRecordTest, AddressChoiceWithoutTheNetwork) {
    CKovGateway gateway(f_.service, nullptr);
    kovtest::LogCapture log(2);
    EXPECT_STREQ(gateway.PickIP(), "");
    EXPECT_TRUE(log.contains("Both ipv6 and ipv4 are NULL"));
    // Only an IPv6 address is known now. PickIP() returns it although IPv6 was switched off, and
    // turns m_bUseIpv6 on, so choosing an address also changes the record.
    std::strcpy(gateway.m_szRemoteHostV6, "2001:db8::1");
    gateway.m_bUseIpv6 = 0;
    EXPECT_STREQ(gateway.PickIP(), "2001:db8::1");
    EXPECT_EQ(gateway.m_bUseIpv6, 1);

    struct Version {
        const char* text;
        int major, minor, later;
    } versions[] = {{"10.1.3", 10, 1, 1}, {"10.0.9", 10, 0, 0}, {"11.0.0", 11, 0, 1}, {"9.1.0", 9, 1, 0}, {"10", 0, 0, 0}};
    // The major number decides before the minor one: 11.0.0 counts as later despite minor 0, and
    // 9.1.0 does not despite minor 1. "10" has no minor part, so all three values become 0 and
    // nothing remains from the 9.1.0 before it.
    for (const Version& v : versions) {
        gateway.SetKovOSVersion(v.text);
        EXPECT_EQ(gateway.m_nKovosMajor, v.major) << v.text;
        EXPECT_EQ(gateway.m_nKovosMinor, v.minor) << v.text;
        EXPECT_EQ(gateway.m_bKovos101OrLater, v.later) << v.text;
    }
    EXPECT_TRUE(log.contains("Invalid KovOS version 10"));

    // With true the text is cut to 39 characters, the length of a full IPv6 address: eight groups
    // of four digits plus seven colons. With false all 45 characters are kept.
    std::string address(45, 'a');
    gateway.SetPrivateIPv6(address.c_str(), true);
    EXPECT_EQ(gateway.m_szPrivateIPv6.GetLength(), 39);
    gateway.SetPrivateIPv6(address.c_str(), false);
    EXPECT_EQ(gateway.m_szPrivateIPv6.GetLength(), 45);

    // Ten zero bytes and two 0xFF bytes mark an IPv4-mapped address, so only the last four bytes
    // are printed, in dotted form.
    unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 7};
    char text[64];
    ASSERT_TRUE(kov_print_socket_address(mapped, text, sizeof text));
    EXPECT_STREQ(text, "192.0.2.7");
    // Clearing one marker byte makes this an ordinary IPv6 address. Bytes 10 and 11 now give "ff",
    // 192 and 0 give "c000", and 2 and 7 give "207" without the leading zero.
    mapped[10] = 0;
    ASSERT_TRUE(kov_print_socket_address(mapped, text, sizeof text));
    EXPECT_STREQ(text, "::ff:c000:207");
}

TEST_F(GatewayRecordTest, VpnEventsCountAsDoneAndClearTheirTexts) {
    CKovGateway gateway(f_.service, "gw");
    gateway.m_strPreVpnConnectError = "old";
    kovtest::LogCapture log(6);
    // The mixed spellings show that event names are matched without regard to case. Each one still
    // has to reach its own error member.
    for (const char* event : {"pre-vpn-connect", "POST-VPN-CONNECT", "Pre-Vpn-Disconnect"}) {
        // An ignored event returns 1, so the caller carries on as if the script had run.
        EXPECT_EQ(f_.service->ExecuteVpnEvent(event), 1) << event;
        EXPECT_TRUE(log.contains(std::string("Ignore vpn event ") + event + " for mobile OS."));
        gateway.ClearVpnEventError(event);
    }
    EXPECT_EQ(gateway.m_strPreVpnConnectError, "_");
    EXPECT_EQ(gateway.m_strPostVpnConnectError, "_");
    EXPECT_EQ(gateway.m_strPreVpnDisconnectError, "_");
    // The record keeps "_" as its mark for no error, but the service hands out an empty text. A
    // reader of the service's message never has to know about the mark.
    EXPECT_TRUE(f_.service->TakePreVpnConnectErrorMsg().IsEmpty()) << "'_' is no error";

    // A failed event without a configured text leaves "_" in both places.
    gateway.SetVpnEventError("post-vpn-connect");
    EXPECT_EQ(gateway.m_strPostVpnConnectError, "_");
    EXPECT_TRUE(f_.service->TakePostVpnConnectErrorMsg().IsEmpty());
    // A name outside the known events is logged and refused, and so is the null name below.
    gateway.ClearVpnEventError("on-boot");
    EXPECT_TRUE(log.contains("Invalid event name on-boot for ClearVpnEventError", 2));
    gateway.SetVpnEventError(nullptr);
    EXPECT_TRUE(log.contains("Invalid parameter SetVpnEventError", 2));
}

}  // namespace
