// The tunnel configuration read from gateway configuration answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <functional>
#include <memory>
#include <string>

#include "tunnel/CClientConfig.h"
#include "gateway/CKovGateway.h"
#include "config/CKovPortalCfg.h"
#include "kov_ipsec_algos.h"
#include "kov_util.h"
#include "log_capture.h"
#include "service_test_support.h"

namespace {

// Gives the tests a service whose settings they can write directly and whose portal values they
// can set one at a time.
class ConfigService : public kovtest::TestService {
public:
    using CKovMSService::m_settings;
    void SetPortalValue(const char* name, const char* value) {
        // The first call creates the portal configuration. Later calls find it in place and add to
        // it, so values set earlier are kept.
        if (!GetPortalConfig())
            SetPortalConfig(std::make_shared<CKovPortalCfg>());
        GetPortalConfig()->SetAttrValue(name, value);
    }
};

// A complete section with a different key for each direction and purpose, so a mix-up shows. Keys
// are hex text, four bits a digit: 40 digits for 160 bits, 32 for 128. Other tests search this
// text for the algorithm tags and for "ffeeddcc", so those parts must stay findable.
const char* ipsec_section =
    "<ipsec><udp-port>4501</udp-port><ipsec-mode>esp-tunnel</ipsec-mode><enc-algo>aes-128-cbc</enc-algo>"
    "<hmac-algo>sha1</hmac-algo><c2s-spi>0xA1B2C3D4</c2s-spi><s2c-spi>0x0F0E0D0C</s2c-spi>"
    "<akey-s2c><bits>160</bits><val>00112233445566778899aabbccddeeff00112233</val></akey-s2c>"
    "<ekey-s2c><bits>128</bits><val>0102030405060708090a0b0c0d0e0f10</val></ekey-s2c>"
    "<akey-c2s><bits>160</bits><val>ffeeddccbbaa99887766554433221100ffeeddcc</val></akey-c2s>"
    "<ekey-c2s><bits>128</bits><val>100f0e0d0c0b0a090807060504030201</val></ekey-c2s></ipsec>";

// The netmask is there by default because an answer that assigns an address without one is
// rejected; the "missing netmask" case leaves it out to show that.
std::string answer(const std::string& body, bool with_netmask = true) {
    return "<response status=\"success\">" + std::string(with_netmask ? "<netmask>255.255.255.255</netmask>" : "") +
           body + "</response>";
}

// One gateway answer with the result SetConfig must give for it. The optional members at the end
// stay null where a case does not depend on local settings.
struct Case {
    const char* name;
    std::string xml;
    int result;
    // May be null, and runs just for cases that expect 0.
    std::function<void(const CClientConfig&)> check;
    const char* tunnel_mtu = nullptr;  // the setting "tunnel-mtu"
    // The pre-deployed IPv4 address. An answer with another address fails, unless it also says
    // that the address is not preferred.
    const char* reserved4 = nullptr;
};

std::string route4(const KovRoute4& r) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &r.address, text, sizeof text);
    return std::string(text) + "/" + std::to_string(r.prefix);
}

TEST(ClientConfig, AnswersTable) {
    // The MTU cases show two policies. A gateway value outside the range is moved to the nearest
    // limit, 9000 to 1500 and 68 to 576, while a local setting outside it is ignored in favour of
    // 1400, so 1501 does not become 1500.
    const Case cases[] = {
        // The gateway's MTU within 576 (1280 with IPv6) to 1500.
        {"gateway MTU in range used unchanged", answer("<mtu>1300</mtu>"), 0,
         [](auto& c) { EXPECT_EQ(c.m_mtu, 1300u); }},
        {"gateway MTU above 1500", answer("<mtu>9000</mtu>"), 0, [](auto& c) { EXPECT_EQ(c.m_mtu, 1500u); }},
        {"gateway MTU of 68", answer("<mtu>68</mtu>"), 0, [](auto& c) { EXPECT_EQ(c.m_mtu, 576u); }},
        {"gateway MTU below what IPv6 needs", answer("<mtu>1000</mtu><ip-address-v6>fd00::5</ip-address-v6>"), 0,
         [](auto& c) { EXPECT_EQ(c.m_mtu, 1280u); }},
        {"MTU setting above 1500", answer(""), 0, [](auto& c) { EXPECT_EQ(c.m_mtu, 1400u); }, "1501"},
        {"MTU setting below 576", answer(""), 0, [](auto& c) { EXPECT_EQ(c.m_mtu, 1400u); }, "575"},
        {"MTU setting in range", answer(""), 0, [](auto& c) { EXPECT_EQ(c.m_mtu, 1300u); }, "1300"},
        {"IPv6 lifts the MTU to 1280", answer("<ip-address-v6>fd00::5</ip-address-v6>"), 0,
         [](auto& c) { EXPECT_EQ(c.m_mtu, 1280u); }, "1200"},
        {"include routes and modes",
         answer("<access-routes><member>10.0.0.0/8</member><member>192.168.1.7</member><member>10.0.0.0/40</member>"
                "</access-routes><access-routes-v6><member>fd00::/16</member><member>::/0</member></access-routes-v6>"),
         0,
         [](auto& c) {
             ASSERT_EQ(c.m_includeRoutes4.size(), 3u);
             EXPECT_EQ(route4(c.m_includeRoutes4[0]), "10.0.0.0/8");
             // A member without a prefix is a single host, hence /32.
             EXPECT_EQ(route4(c.m_includeRoutes4[1]), "192.168.1.7/32");
             // A prefix longer than an IPv4 address allows is cut to 32 and the route is kept; the
             // answer does not fail for it.
             EXPECT_EQ(route4(c.m_includeRoutes4[2]), "10.0.0.0/32");
             // Slots 0 and 1 hold the include modes for IPv4 and IPv6, and slot 2 the exclude mode
             // for IPv4. Among the includes, 0 stands for everything and 1 for the listed routes.
             EXPECT_EQ(c.m_routeMode[0], 1);
             EXPECT_EQ(c.m_routeMode[1], 0);  // ::/0 includes all
             EXPECT_EQ(c.m_routeMode[2], 1);  // no exclude list
             EXPECT_EQ(c.m_routeMode[3], 1);
             // The narrower route keeps its place in the list although ::/0 beside it already
             // switches the mode to everything.
             EXPECT_EQ(c.m_includeRoutes6[0].prefix, 16);
         }},
        {"0.0.0.0 includes all; excluded 0.0.0.0",
         answer("<access-routes><member>0.0.0.0/0</member></access-routes>"
                "<exclude-access-routes><member>0.0.0.0</member></exclude-access-routes>"),
         0,
         [](auto& c) {
             EXPECT_EQ(c.m_routeMode[0], 0);
             EXPECT_EQ(c.m_routeMode[2], 0);
             EXPECT_FALSE(c.m_bAccessRouteSplitTunnel);
         }},
        {"no routes at all", answer(""), 0,
         [](auto& c) {
             // An absent list means opposite things on the two sides: no include routes sends
             // everything through the tunnel, no exclude routes leaves nothing out.
             EXPECT_EQ(c.m_routeMode[0], 0);
             EXPECT_EQ(c.m_routeMode[2], 1);
         }},
        {"unreadable route", answer("<access-routes><member>10.0.0/8x</member></access-routes>"), -1, nullptr},
        {"dns and dns-v6: only IPv6", answer("<dns><member>10.0.0.53</member></dns><dns-v6><member>fd00::53</member></dns-v6>"),
         0,
         [](auto& c) {
             ASSERT_EQ(c.m_dns.size(), 1u);
             EXPECT_STREQ(c.m_dns[0].c_str(), "fd00::53");
         }},
        {"dns", answer("<dns><member>10.0.0.53</member><member>10.0.0.54</member></dns><dns-suffix><member>corp.example</member></dns-suffix>"),
         0,
         [](auto& c) {
             // Without a dns-v6 section the IPv4 servers are kept, in the order of the answer.
             ASSERT_EQ(c.m_dns.size(), 2u);
             EXPECT_STREQ(c.m_dns[1].c_str(), "10.0.0.54");
             ASSERT_EQ(c.m_dnsSuffix.size(), 1u);
         }},
        {"two WINS", answer("<wins><member>10.0.0.1</member><member>10.0.0.2</member></wins>"), 0,
         [](auto& c) { EXPECT_STREQ(c.m_wins[1].c_str(), "10.0.0.2"); }},
        {"three WINS fail", answer("<wins><member>1.1.1.1</member><member>2.2.2.2</member><member>3.3.3.3</member></wins>"), -1,
         nullptr},
        {"wins and wins-v6: only IPv6", answer("<wins><member>1.1.1.1</member></wins><wins-v6><member>fd00::1</member></wins-v6>"),
         0, [](auto& c) { EXPECT_STREQ(c.m_wins[0].c_str(), "fd00::1"); }},
        {"ip-address 0.0.0.0 is none", answer("<ip-address>0.0.0.0</ip-address>"), 0,
         [](auto& c) { EXPECT_STREQ(c.m_strTunnelIPv4.c_str(), ""); }},
        {"pre-deployed address differs", answer("<ip-address>10.1.1.9</ip-address>"), -1, nullptr, nullptr, "10.1.1.8"},
        {"pre-deployed address matches", answer("<ip-address>10.1.1.8</ip-address>"), 0, nullptr, nullptr, "10.1.1.8"},
        {"pre-deployed address not preferred",
         answer("<ip-address>10.1.1.9</ip-address><ip-address-preferred>no</ip-address-preferred>"), 0, nullptr, nullptr,
         "10.1.1.8"},
        {"missing netmask", answer("<ip-address>10.1.1.9</ip-address>", false), -1, nullptr},
        {"missing ipsec: SSL tunnel", answer(""), 0,
         [](auto& c) {
             // An answer without an ipsec section is still accepted. Port 0 and the cleared flag
             // tell the rest of the client that there is no IPsec tunnel.
             EXPECT_EQ(c.m_udpPort, 0u);
             EXPECT_FALSE(c.m_bIPSec);
         }},
        {"ipsec keys and SPIs", answer(ipsec_section), 0,
         [](auto& c) {
             EXPECT_EQ(c.m_udpPort, 4501u);
             // The gateway's spelling "aes-128-cbc" is stored under the ESP engine's name, while
             // the SPIs below keep the text exactly as received.
             EXPECT_STREQ(c.m_strEncAlgo.c_str(), "aes128");
             EXPECT_STREQ(c.m_strHmacAlgo.c_str(), "sha1");
             EXPECT_STREQ(c.m_strC2sSpi.c_str(), "0xA1B2C3D4");
             EXPECT_STREQ(c.m_strS2cSpi.c_str(), "0x0F0E0D0C");
             EXPECT_EQ(c.m_ekeyC2s.bits, 128u);
             EXPECT_STREQ(c.m_ekeyC2s.val.c_str(), "100f0e0d0c0b0a090807060504030201");
             EXPECT_STREQ(c.m_akeyS2c.val.c_str(), "00112233445566778899aabbccddeeff00112233");
             int count = 0;
             // The decoded key is a new array that the caller has to free. The 32 hex digits give
             // 16 bytes, and 16 * 8 matches the 128 bits the gateway declared.
             std::unique_ptr<unsigned char[]> key(kov_str2val(c.m_ekeyC2s.val.c_str(), &count));
             EXPECT_EQ(count * 8, static_cast<int>(c.m_ekeyC2s.bits));
         }},
        {"missing key section", answer("<ipsec><udp-port>4501</udp-port><akey-s2c/><akey-c2s/><ekey-s2c/></ipsec>"), -1,
         nullptr},
        {"status error", "<response status=\"error\"><error>Too many users</error></response>", -1, nullptr},
        {"not XML", "this is not <xml", -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The objects are made anew for each case, so a setting from one row cannot affect the
        // next. The later ones hold pointers to the earlier ones and are destroyed before them.
        kovtest::ServiceStateDir dir;
        ConfigService service;
        // Both local settings must be in place before SetConfig, which consults them while it
        // reads the answer.
        if (c.tunnel_mtu)
            service.SetPortalValue("tunnel-mtu", c.tunnel_mtu);
        if (c.reserved4)
            service.m_settings.reservedIpv4 = c.reserved4;
        CKovGateway gateway(&service, "gw.example");
        CClientConfig config(&service, nullptr);
        EXPECT_EQ(config.SetConfig(&gateway, 0, "192.0.2.10", "", false, 443, nullptr, "portal.example", c.xml.c_str(),
                                   nullptr),
                  c.result);
        // The fields of a rejected answer are not examined, as a failed SetConfig may have stopped
        // partway.
        if (c.check && c.result == 0)
            c.check(config);
    }
}

// An offered algorithm the gateway chooses maps to the ESP engine's name;
// the default pairs follow the gateway's choice of cipher. Anything the
// request did not offer leaves no algorithm to key, with a line naming it.
TEST(ClientConfig, AlgorithmNames) {
    // The first two members go into the answer, the last two are the engine names expected in the
    // configuration.
    struct Row {
        const char* enc;       // null: absent
        const char* hmac;      // null: absent
        const char* ours_enc;  // "": refused
        const char* ours_hmac;
    };
    // A GCM cipher authenticates by itself, so a missing hmac-algo gives "null" there. A refusal
    // clears both names even if one of them was offered, as in aes-128-gcm with md5. The engine's
    // own spelling, such as "aes256", is not accepted from a gateway.
    const Row rows[] = {
        {"aes-128-cbc", "sha1", "aes128", "sha1"},
        {"aes-128-gcm", nullptr, "aes128gcm16", "null"},
        {"aes-256-gcm", nullptr, "aes256gcm16", "null"},
        {"aes-256-gcm", "sha1", "aes256gcm16", "sha1"},
        {"aes-128-gcm", "null", "aes128gcm16", "null"},
        {nullptr, "sha1", "aes128", "sha1"},
        {"aes-128-cbc", nullptr, "aes128", "esp-tunnel"},
        {nullptr, "md5", "", ""},
        {"aes-128-cbc", "null", "", ""},
        {"aes-128-gcm", "md5", "", ""},
        {"null", "sha1", "", ""},
        {"3des", "sha1", "", ""},
        {"aes256", "sha1", "", ""},
        {"aes128gcm12", nullptr, "", ""},
        {"aes-192-cbc", "sha1", "", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.enc ? r.enc : "(no enc-algo)") + "/" + (r.hmac ? r.hmac : "(no hmac-algo)"));
        std::string ipsec = ipsec_section;
        // The 12 is the length of "</hmac-algo>", so the range runs from the opening enc-algo tag
        // past the closing hmac-algo tag, and both elements are swapped in one replacement.
        size_t from = ipsec.find("<enc-algo>"), to = ipsec.find("</hmac-algo>") + 12;
        std::string algos = std::string(r.enc ? std::string("<enc-algo>") + r.enc + "</enc-algo>" : "") +
                            (r.hmac ? std::string("<hmac-algo>") + r.hmac + "</hmac-algo>" : "");
        ipsec.replace(from, to - from, algos);
        // A new capture for each row, so the refusal line of an earlier row cannot satisfy the
        // check for this one.
        kovtest::LogCapture log;
        CClientConfig config(nullptr, nullptr);
        // Refused algorithms do not fail the call: it returns 0 for these rows too, and the caller
        // has to look at the empty names.
        ASSERT_EQ(config.SetConfig(nullptr, 0, "192.0.2.10", "", false, 443, nullptr, "p", answer(ipsec).c_str(), nullptr), 0);
        EXPECT_STREQ(config.m_strEncAlgo.c_str(), r.ours_enc);
        EXPECT_STREQ(config.m_strHmacAlgo.c_str(), r.ours_hmac);
        const bool refused = r.ours_enc[0] == 0;
        EXPECT_EQ(log.contains("The gateway chose ESP algorithms the client did not offer"), refused);
        // The stored name must also be one the engine can resolve. An empty one resolves to
        // KOV_ENC_NONE, so no cipher is set up from a refused answer.
        EXPECT_EQ(kov_ipsec_get_enc_algo(config.m_strEncAlgo.c_str()) == KOV_ENC_NONE, refused);
    }
}

// Keys, the load-balancing key and the tunnel-opaque value stay out of the log.
TEST(ClientConfig, SecretsStayOutOfTheLog) {
    kovtest::LogCapture log(7);
    std::string body = std::string(ipsec_section) +
                       "<hs-key><bits>128</bits><val>5ec12e75ec12e75ec12e75ec12e75ec1</val></hs-key>"
                       "<tunnel-opaque><val>OPAQUE-SECRET-TOKEN</val><valid-period>60</valid-period></tunnel-opaque>";
    CKovMSService* no_service = nullptr;
    CKovGateway gateway(no_service, "gw.example");
    CClientConfig config(nullptr, nullptr);
    ASSERT_EQ(config.SetConfig(&gateway, 0, "192.0.2.10", "", false, 443, nullptr, "p", answer(body).c_str(), nullptr), 0);
    // The hs-key section makes SetConfig mark the gateway, and its 32 hex digits are kept decoded
    // as 16 bytes.
    EXPECT_TRUE(gateway.m_bNlb);
    EXPECT_EQ(config.m_hsKey.size(), 16u);
    CClientConfig broken(nullptr, nullptr);
    // The stray "<" at the very end makes the document unparsable while all its secrets are still
    // complete, so the error path has the full text to mask.
    EXPECT_EQ(broken.SetConfig(&gateway, 0, "", "", false, 443, nullptr, "p", (answer(body) + "<").c_str(), nullptr), -1);
    // An answer cut inside a key does not parse either: it is shown, its
    // keys masked.
    const std::string whole = answer(body);
    // Keeps 16 digits of the first key that starts with "ffeeddcc" and drops its closing tag, so
    // masking cannot depend on finding the end of the element.
    const std::string cut = whole.substr(0, whole.find("ffeeddcc") + 16);
    CClientConfig cutShort(nullptr, nullptr);
    EXPECT_EQ(cutShort.SetConfig(&gateway, 0, "", "", false, 443, nullptr, "p", cut.c_str(), nullptr), -1);
    // Proves that the failed answer really was logged. Without this, the searches below would also
    // pass on an empty log.
    EXPECT_TRUE(log.contains("objdb.SetDoc() failed: \n<response status=\"success\">", KOV_LEVEL_ERROR));
    std::string all = log.all();
    // Each entry is the beginning or a fragment of a secret, so a partly printed value is caught
    // as well. Twelve digits of the cut key are enough to match.
    for (const char* secret : {"5ec12e75", "OPAQUE-SECRET", "100f0e0d0c0b", "ffeeddccbbaa", "0102030405060708"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

TEST(ClientConfig, ProxyParams) {
    struct Row {
        const char* text;
        int result;
        const char* host;
        uint16_t port;
    };
    // Just the https entry of a per-scheme list is used, so a list with http alone succeeds with
    // no host. Of several proxies the first is taken, a host without a port is an error, and an
    // IPv6 host keeps its brackets, which separate its colons from the one before the port.
    const Row rows[] = {
        {"http=proxy:80", 0, "", 0},
        {"https=p1:8080;p2:8080", 0, "p1", 8080},
        {"proxyhost", -1, "", 0},
        {"proxy.example:3128", 0, "proxy.example", 3128},
        {"[fd00::1]:3128", 0, "[fd00::1]", 3128},
        {"", 0, "", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        ProxyParams p;
        EXPECT_EQ(CClientConfig::SetProxyParams(&p, r.text, "user", "pw"), r.result);
        EXPECT_STREQ(p.host, r.host);
        EXPECT_EQ(p.port, r.port);
    }
    // The configuration keeps the password enciphered and gives it back.
    kovtest::ServiceStateDir dir;
    ProxyParams p;
    ASSERT_EQ(CClientConfig::SetProxyParams(&p, "proxy.example:3128", "user", "s3cret-proxy-pw"), 0);
    CClientConfig config(nullptr, nullptr);
    config.SetConfig(nullptr, 0, "192.0.2.10", "", false, 443, &p, "p", answer("").c_str(), nullptr);
    // Looks at the object's own storage as plain bytes, so a clear password held inline in any
    // member would be found. Memory reached through pointers is outside this range.
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&config);
    std::string bytes(reinterpret_cast<const char*>(raw), sizeof config);
    EXPECT_EQ(bytes.find("s3cret-proxy-pw"), std::string::npos);
    // The returned copy holds the password in the clear again, which makes the caller responsible
    // for wiping it.
    ProxyParams back = config.GetProxyParams();
    EXPECT_STREQ(back.password, "s3cret-proxy-pw");
    EXPECT_STREQ(back.host, "proxy.example");
    // Clears the whole array, not just the length of the text.
    kov_wipe_bytes(back.password, sizeof back.password);
}

TEST(ClientConfig, RemoteHostAddress) {
    CClientConfig config(nullptr, nullptr);
    // The IPv6 address is passed with its prefix length. The "/64" has to be taken off before
    // conversion, since inet_pton does not accept it.
    ASSERT_EQ(config.SetConfig(nullptr, 0, "192.0.2.10", "2001:db8::7/64", false, 443, nullptr, "p", answer("").c_str(),
                               nullptr),
              0);
    unsigned char out[16];
    config.RemoteHost_IP(out);
    // Both families share one 16-byte form. IPv4 is written as a mapped address: ten zero bytes,
    // two of 0xff, then 192.0.2.10.
    const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 10};
    EXPECT_EQ(memcmp(out, mapped, 16), 0);
    // The family is chosen at each call from this flag, so switching it needs no second SetConfig.
    config.m_bUseIPv6 = true;
    config.RemoteHost_IP(out);
    unsigned char v6[16];
    inet_pton(AF_INET6, "2001:db8::7", v6);
    EXPECT_EQ(memcmp(out, v6, 16), 0);
}

// A new virtual address while the tunnel runs is the client's address
// from then on: in the configuration, the service's preferred address and
// the gateway's client address.
TEST(ClientConfig, NewVirtualAddressesReachTheService) {
    kovtest::ServiceStateDir dir;
    ConfigService service;
    // Both families start with a known address, so a change to one can be told from an unwanted
    // change to the other.
    service.SetPreferredIP(false, "10.1.1.1", false, "fd00::1", nullptr, nullptr);
    CKovGateway gateway;
    CClientConfig config(&service, nullptr);
    // Set by hand because SetConfig, which is given the gateway in the other tests, is not called
    // here.
    config.m_gateway = &gateway;
    config.SetVIP("10.1.1.7");
    EXPECT_STREQ(service.GetPreferredIP().c_str(), "10.1.1.7");
    // The IPv4 update must hand the service the old IPv6 address unchanged, not an empty one.
    EXPECT_STREQ(service.GetPreferredIPv6().c_str(), "fd00::1");
    config.SetVIPv6("fd00::7");
    EXPECT_STREQ(service.GetPreferredIPv6().c_str(), "fd00::7");
    EXPECT_STREQ(config.m_strTunnelIPv4.c_str(), "10.1.1.7");
    // The gateway object is updated through the pointer set above, so it must outlive these calls.
    EXPECT_STREQ(gateway.m_strClientIp.c_str(), "10.1.1.7");
    EXPECT_STREQ(gateway.m_strClientIpv6.c_str(), "fd00::7");
}

}  // namespace
