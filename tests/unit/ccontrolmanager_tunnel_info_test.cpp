// The control manager's tunnel-info exchange: the request's bytes, and
// answers sealed by the test gateway's module (python3-cryptography's
// AES-256-GCM) applied to the configuration, or refused without a change.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "gateway/CKovGateway.h"
#include "CKovRegKey.h"
#include "frame_tunnel.h"
#include "hex.h"
#include "tunnel/kov_tunnel_info.h"
#include "log_capture.h"
#include "netns.h"
#include "scoped_state_dir.h"
#include "test_support.h"

namespace {

// 64 hex digits for the 32 bytes of an AES-256 key. The test gateway's module gets the digits and
// the configuration the decoded bytes, so both sides must use this one constant for an answer to
// open.
constexpr char kHsKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// The mark expected when no usable setting is stored. It travels as these 64 characters of text,
// not as 32 decoded bytes.
constexpr char kDefaultMark[] = "7a41b014ad94bd287a7a3b2d2138ec61462322895dd1216f0383b042a1357674";

using kovtest::unhex;

// Reads a 16-bit number with the high byte first: the bytes 0x00 0x25 give 37. The caller makes
// sure that both bytes exist.
uint16_t get16(const std::vector<uint8_t>& m, size_t at) {
    return static_cast<uint16_t>(m[at] << 8 | m[at + 1]);
}

// An answer message sealed by the test gateway's module.
std::vector<uint8_t> sealed_answer(const std::string& xml, bool badTag = false) {
    std::vector<std::string> args = {"/usr/bin/python3", kovtest::source_dir() + "/peers/vpnpeer/tunnelinfo.py",
                                     "answer", kHsKey, xml};
    if (badTag)
        args.push_back("--bad-tag");
    std::string out;
    // A fatal ASSERT cannot be used in a function that returns a value, so a failure is only
    // recorded here and the callers check that the answer is not empty.
    EXPECT_EQ(kovtest::run_args(args, &out), 0) << out;
    // The module prints its hex digits with a line end, which has to go before they are decoded.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return unhex(out);
}

// The manager owns the configuration after SetUp, and config_ is only a borrowed pointer to it,
// invalid once the configuration is replaced or the manager released. The gateway belongs to the
// fixture and stays the same object when a test calls SetUp again.
class TunnelInfo : public ::testing::Test {
protected:
    void SetUp() override {
        manager_ = CControlManager::GetInstance();
        auto config = std::make_unique<CClientConfig>(nullptr, nullptr);
        // This text and the next are 10 and 20 characters long, the first two entry lengths that
        // the request test expects.
        config->m_strEncHsKey = "0123456789";
        config->m_strTunnelOpaque = "abcdefghijklmnopqrst";
        config->m_hsKey = unhex(kHsKey);
        config->m_hsKeyBits = 256;
        config->m_gateway = &gateway_;
        // These addresses and the DNS server differ from those in the answers, so a refused answer
        // can be recognised by their still being here.
        config->m_strTunnelIPv4 = "10.0.0.5";
        config->m_strTunnelIPv6 = "fd00::5";
        config->m_dns = {CString("10.0.0.53")};
        config_ = config.get();
        delete manager_->ReplaceConfig(config.release());
        manager_->m_preferredIp = "10.0.0.5";
        manager_->m_preferredIpv6 = "fd00::5";
    }
    void TearDown() override { CControlManager::ReleaseInstance(); }

    // Gives the message the largest size first, as HandleTunnelRequest is told no buffer length,
    // then cuts it to the length returned. Zero or a negative value gives an empty vector, which
    // the tests read as no request.
    std::vector<uint8_t> Request() {
        std::vector<uint8_t> out(kov_tunnel_info_max_size);
        const int length = manager_->HandleTunnelRequest(out.data());
        out.resize(length > 0 ? static_cast<size_t>(length) : 0);
        return out;
    }

    kovtest::ScopedStateDir state_;
    CKovGateway gateway_{nullptr, "gw.example"};
    CControlManager* manager_ = nullptr;
    CClientConfig* config_ = nullptr;
};

TEST_F(TunnelInfo, RequestCarriesItsEntriesAtTheirOffsets) {
    // Taken before the request, so that the time inside the message can be held between two
    // readings of the clock.
    const auto before = static_cast<uint32_t>(time(nullptr));
    std::vector<uint8_t> m = Request();
    // The fixed part: 12 header bytes, 4 for the time, 1 for the number of entries and four table
    // rows of 5 bytes, 12 + 4 + 1 + 20 = 37. The first entry's data starts right after it.
    ASSERT_GE(m.size(), 37u);
    const std::vector<uint8_t> header = {0, 0, 0, 0, 'Q', 'V', 'T', 'C', 1, 1, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 12), header);
    // The time in seconds, high byte first, like the 16-bit fields of the table.
    const uint32_t sent = static_cast<uint32_t>(m[12]) << 24 | m[13] << 16 | m[14] << 8 | m[15];
    EXPECT_GE(sent, before);
    EXPECT_LE(sent, static_cast<uint32_t>(time(nullptr)));
    ASSERT_EQ(m[16], 4);
    // A table row is a type byte, a 16-bit offset counted from the start of the message, and a
    // 16-bit length; the length is compared separately below.
    struct Row {
        uint8_t type;
        uint16_t offset;
    };
    // The length field of the third row: rows start at 17 and take 5 bytes, so it lies at 17 + 10
    // + 3 = 30. The fourth offset and the total size depend on it.
    const uint16_t clientInfoLength = get16(m, 17 + 2 * 5 + 3);
    // Each entry begins where the one before it ends: 37 + 10 = 47, 47 + 20 = 67, and then the
    // client information's length further on.
    const Row rows[] = {{1, 37}, {2, 47}, {4, 67}, {5, static_cast<uint16_t>(67 + clientInfoLength)}};
    const uint16_t lengths[] = {10, 20, clientInfoLength, 64};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m[17 + 5 * i], rows[i].type);
        EXPECT_EQ(get16(m, 17 + 5 * i + 1), rows[i].offset);
        EXPECT_EQ(get16(m, 17 + 5 * i + 3), lengths[i]);
    }
    // No bytes may follow the mark, which is why it can be read from the end of the message here
    // and in the next test.
    ASSERT_EQ(m.size(), 67u + clientInfoLength + 64u);
    EXPECT_EQ(std::string(m.begin() + 37, m.begin() + 47), "0123456789");
    EXPECT_EQ(std::string(m.begin() + 47, m.begin() + 67), "abcdefghijklmnopqrst");
    EXPECT_EQ(std::string(m.end() - 64, m.end()), kDefaultMark);
    // The client information: the tag, 12 empty bytes, then the Base64 text
    // of the sealed client information (108 bytes with its NUL: 144
    // characters and 3 line breaks); the entry's length is the text's length
    // less one, counted from the block's start.
    EXPECT_EQ(clientInfoLength, 147 - 1);
    const std::vector<uint8_t> empty(12, 0);
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 67 + 16, m.begin() + 67 + 28), empty);
    const std::string text(m.begin() + 67 + 28, m.begin() + 67 + clientInfoLength);
    // The line break belongs to the accepted characters, because the Base64 text is broken into
    // lines.
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n"),
              std::string::npos);
}

TEST_F(TunnelInfo, TheClientMarkIsASettingWithTheBuiltInDefault) {
    struct Case {
        const char* stored;  // null: absent
        const char* sent;
    };
    // "c" is a hex digit, so 64 of them form a valid mark and are sent unchanged, whereas
    // "not-hex" is passed over for the default.
    const std::string custom(64, 'c');
    const Case cases[] = {{nullptr, kDefaultMark}, {custom.c_str(), custom.c_str()}, {"not-hex", kDefaultMark}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(absent)");
        CKovRegKey key("KovQvS", 1);
        // Written before each request on the same manager. The differing results show that the
        // setting is read anew for every request and not kept from the first.
        key.SetRegValue("tunnel-info-client-mark", c.stored ? c.stored : "");
        std::vector<uint8_t> m = Request();
        ASSERT_GE(m.size(), 64u);
        EXPECT_EQ(std::string(m.end() - 64, m.end()), c.sent);
    }
}

TEST_F(TunnelInfo, NoRequestWithoutAConfigurationOrAFullHandshakeKey) {
    // Only the key's bytes are shortened; m_hsKeyBits still says 256. The request must be refused
    // on the number of bytes really present.
    config_->m_hsKey.resize(16);
    kovtest::LogCapture log;
    EXPECT_TRUE(Request().empty());
    EXPECT_TRUE(log.contains("the tunnel-info exchange needs 32"));
    // The configuration is deleted here, so config_ must not be used in the rest of this test.
    delete manager_->ReplaceConfig(nullptr);
    EXPECT_TRUE(Request().empty());
    EXPECT_TRUE(log.contains("clientConfig is NULL\n"));
    EXPECT_EQ(manager_->HandleTunnelRequest(nullptr), 0);
}

TEST_F(TunnelInfo, AnswersSealedByTheGatewayAreAppliedOnlyWhenTheyHoldASuccess) {
    struct Case {
        const char* name;
        std::string xml;
        bool badTag;
        bool applied;
        const char* ipv6;  // expected when applied
    };
    // Used in every case that should show a whole answer. The refused ones carry the same values,
    // so nothing but the status, or the tag, can be the cause of the refusal.
    const std::string full = "<ip-address>10.8.0.7</ip-address><ipv6-address>fd08::7</ipv6-address>"
                             "<in-tunnel-gw-ip>10.8.0.1</in-tunnel-gw-ip><in-tunnel-gw-ipv6>fd08::1</in-tunnel-gw-ipv6>"
                             "<dns><member>10.8.0.53</member></dns>";
    // The status may be an element or an attribute and its case does not matter. An answer without
    // an IPv6 address is a success too, but it empties the IPv6 address held so far.
    const Case cases[] = {
        {"success", "<response><status>success</status>" + full + "</response>", false, true, "fd08::7"},
        {"Success", "<response><status>Success</status>" + full + "</response>", false, true, "fd08::7"},
        {"status attribute", "<response status=\"success\">" + full + "</response>", false, true, "fd08::7"},
        {"no IPv6 address", "<response><status>success</status><ip-address>10.8.0.7</ip-address>"
                            "<dns><member>10.8.0.53</member></dns></response>",
         false, true, ""},
        {"failure", "<response><status>failure</status>" + full + "</response>", false, false, nullptr},
        {"tag does not match", "<response><status>success</status>" + full + "</response>", true, false, nullptr},
        {"not XML", "status success", false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Called by hand to give each case a fresh configuration. The framework has already run it
        // once, which does no harm: the manager is the same and the configuration it replaces is
        // deleted. In the same way the framework's TearDown after the last case finds no instance,
        // and ReleaseInstance copes with that.
        SetUp();
        std::vector<uint8_t> answer = sealed_answer(c.xml, c.badTag);
        ASSERT_FALSE(answer.empty());
        manager_->HandleTunnelResponse(answer.data(), answer.size());
        if (c.applied) {
            EXPECT_STREQ(config_->m_strTunnelIPv4.c_str(), "10.8.0.7");
            EXPECT_STREQ(config_->m_strTunnelIPv6.c_str(), c.ipv6);
            ASSERT_EQ(config_->m_dns.size(), 1u);
            EXPECT_STREQ(config_->m_dns[0].c_str(), "10.8.0.53");
        } else {
            // A refused answer leaves all three values as SetUp stored them; none may be written
            // before the answer has been accepted.
            EXPECT_STREQ(config_->m_strTunnelIPv4.c_str(), "10.0.0.5");
            EXPECT_STREQ(config_->m_strTunnelIPv6.c_str(), "fd00::5");
            ASSERT_EQ(config_->m_dns.size(), 1u);
            EXPECT_STREQ(config_->m_dns[0].c_str(), "10.0.0.53");
        }
        // Just the cases built from the full text carry the inner gateway addresses. c.applied is
        // tested first because ipv6 is null in the refused cases, and a string must not be made
        // from a null pointer.
        if (c.applied && std::string(c.ipv6) == "fd08::7") {
            EXPECT_STREQ(gateway_.m_szPrivateIP.c_str(), "10.8.0.1");
            EXPECT_STREQ(gateway_.m_szPrivateIPv6.c_str(), "fd08::1");
        }
        TearDown();
    }
}

// An answer's tunnel addresses get the checks of the configuration answer's:
// one that would take the gateway or no unicast host into the tunnel is
// refused whole, its DNS servers and inner gateway addresses included.
TEST_F(TunnelInfo, AddressesThatWouldCaptureTheGatewayOrNoHostAreRefused) {
    // In the first four cases one address is bad and the other good, so they also show that a
    // single bad address is enough to refuse both.
    const struct {
        const char* ipv4;
        const char* ipv6;
        const char* reason;
    } cases[] = {
        {"192.0.2.10", "fd08::7", "tunnel address 192.0.2.10 refused: it is the gateway's address"},
        {"127.0.0.1", "fd08::7", "tunnel address 127.0.0.1 refused: it is a loopback address"},
        {"10.8.0.7", "ff02::1", "tunnel address ff02::1 refused: it is a multicast address"},
        {"10.8.0.7", "2001:db8::10", "tunnel address 2001:db8::10 refused: it is the gateway's address"},
        {"ten.eight", "", "tunnel address refused: it is not an address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        SetUp();
        // The gateway's own addresses, which the first and fourth cases offer as tunnel addresses.
        // They are set after SetUp, since each SetUp makes a new configuration.
        config_->m_strRemoteHost = "192.0.2.10";
        config_->m_strRemoteHostIPv6 = "2001:db8::10";
        const std::string xml = std::string("<response><status>success</status><ip-address>") + c.ipv4 +
                                "</ip-address><ipv6-address>" + c.ipv6 +
                                "</ipv6-address><in-tunnel-gw-ip>10.8.0.1</in-tunnel-gw-ip>"
                                "<dns><member>10.8.0.53</member></dns></response>";
        std::vector<uint8_t> answer = sealed_answer(xml);
        ASSERT_FALSE(answer.empty());
        // Made anew for each case, so that a reason logged for an earlier one cannot satisfy the
        // check.
        kovtest::LogCapture log;
        manager_->HandleTunnelResponse(answer.data(), answer.size());
        EXPECT_TRUE(log.contains(c.reason)) << log.all();
        EXPECT_STREQ(config_->m_strTunnelIPv4.c_str(), "10.0.0.5");
        EXPECT_STREQ(config_->m_strTunnelIPv6.c_str(), "fd00::5");
        ASSERT_EQ(config_->m_dns.size(), 1u);
        EXPECT_STREQ(config_->m_dns[0].c_str(), "10.0.0.53");
        EXPECT_STREQ(gateway_.m_szPrivateIP.c_str(), "");
        TearDown();
    }
}

TEST_F(TunnelInfo, MalformedAnswersChangeNothing) {
    std::vector<uint8_t> good = sealed_answer("<response><status>success</status><ip-address>10.8.0.7</ip-address>"
                                              "</response>");
    // An answer with one entry has 12 + 4 + 1 + 5 = 22 bytes before its data. The changes below
    // rely on this: bytes 18 and 19 are the offset, 20 and 21 the length, and 22 is the first
    // Base64 character.
    ASSERT_GT(good.size(), 22u);
    // Returns a changed copy, so every case differs from the good answer in its own change only.
    auto with = [&](auto change) {
        std::vector<uint8_t> m = good;
        change(m);
        return m;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> message;
    };
    // The first cut, at 16 bytes, ends before the entry count, and the second, at 20, inside the
    // table row. A high byte of 0xFF makes a length or offset of at least 65,280, far beyond the
    // message. A length of 8 characters decodes to 6 bytes at most. The last case changes both the
    // leading zero and the first letter of the magic.
    const Case cases[] = {
        {"shorter than the header", std::vector<uint8_t>(good.begin(), good.begin() + 16)},
        {"table beyond the message", std::vector<uint8_t>(good.begin(), good.begin() + 20)},
        {"data beyond the message", with([](std::vector<uint8_t>& m) { m[20] = 0xFF; })},
        {"offset beyond the message", with([](std::vector<uint8_t>& m) { m[18] = 0xFF; })},
        {"not Base64", with([](std::vector<uint8_t>& m) { m[22] = '*'; })},
        {"decodes below the block header", with([](std::vector<uint8_t>& m) { m[20] = 0; m[21] = 8; })},
        {"neither zero nor the magic", with([](std::vector<uint8_t>& m) { m[0] = 1; m[4] = 'X'; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager_->HandleTunnelResponse(c.message.data(), c.message.size());
        EXPECT_STREQ(config_->m_strTunnelIPv4.c_str(), "10.0.0.5");
    }
    // No message at all is accepted by the function and has no effect.
    manager_->HandleTunnelResponse(nullptr, 0);
    // A block whose Base64 decodes to more than 2,048 bytes is refused.
    std::vector<uint8_t> text(3000, 'A');
    // The same 22 bytes written by hand: one entry of type 4 at offset 22, with a length of 0x0BB8
    // = 3,000. Four characters decode to three bytes, so the 3,000 characters give 2,250 bytes,
    // above the limit.
    const std::vector<uint8_t> entry = {0, 0, 0, 0, 'Q', 'V', 'T', 'C', 1, 1, 0, 0, 0, 0, 0, 0, 1, 4, 0, 22, 0x0B, 0xB8};
    std::vector<uint8_t> big = entry;
    big.insert(big.end(), text.begin(), text.end());
    manager_->HandleTunnelResponse(big.data(), big.size());
    EXPECT_STREQ(config_->m_strTunnelIPv4.c_str(), "10.0.0.5");
    // The answer the cases were made from is applied.
    manager_->HandleTunnelResponse(good.data(), good.size());
    // Confirms that the manager was able to apply an answer all along, so the refusals above come
    // from the changes and not from the set-up.
    EXPECT_STREQ(config_->m_strTunnelIPv4.c_str(), "10.8.0.7");
}

// The tunnel's exchange hands the answer it receives to the control manager.
TEST_F(TunnelInfo, AnAnswerReceivedByTheTunnelIsApplied) {
    std::vector<uint8_t> answer = sealed_answer("<response><status>success</status><ip-address>10.8.0.7</ip-address>"
                                                "<ipv6-address>fd08::7</ipv6-address></response>");
    ASSERT_LE(answer.size(), 1024u);
    kovtest::FrameTunnel tunnel;
    // Sent before HandleNLB is called, so the answer is already waiting at the tunnel's end of the
    // pair when the exchange reads.
    ASSERT_EQ(send(tunnel.fds[1], answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
    // The tunnel is the only argument, so the answer reaches config_ through the process's control
    // manager, the one SetUp obtained.
    EXPECT_EQ(HandleNLB(&tunnel), 1);
    EXPECT_STREQ(config_->m_strTunnelIPv4.c_str(), "10.8.0.7");
    EXPECT_STREQ(config_->m_strTunnelIPv6.c_str(), "fd08::7");
}

// The source address toward the outside, in a namespace of the test's own:
// none without a route (the output untouched), the route's source with one.
TEST(LocalAddress, LearnedFromTheRouteOrRefused) {
    // The test adds an address and a default route, which must not happen in the machine's own
    // network; where no namespace can be made it is skipped.
    if (!kovtest::enter_private_network())
        GTEST_SKIP() << "no network namespace";
    CControlManager* manager = CControlManager::GetInstance();
    EXPECT_EQ(manager->GetLocalAddress(static_cast<uint32_t*>(nullptr), nullptr), -1);
    // An arbitrary value that shows whether a failed call has written to the output.
    uint32_t ipv4 = 7;
    // No route is reported as -3, apart from the -1 for a missing output pointer.
    EXPECT_EQ(manager->GetLocalAddress(&ipv4, nullptr), -3);
    EXPECT_EQ(ipv4, 7u);
    // The loopback device is enough, since only the choice of a source address is tested. "src"
    // names that address in the route, so the result does not depend on other addresses.
    ASSERT_EQ(kovtest::run_command("ip addr add 10.77.0.2/32 dev lo && ip route add default dev lo src 10.77.0.2"), 0);
    ASSERT_EQ(manager->GetLocalAddress(&ipv4, nullptr), 0);
    in_addr expected{};
    // inet_pton gives network byte order, which is also how GetLocalAddress returns the number.
    inet_pton(AF_INET, "10.77.0.2", &expected);
    EXPECT_EQ(ipv4, expected.s_addr);
    CString text;
    // The text form reports success with 1, where the numeric form above returns 0; a caller
    // cannot test both in the same way.
    EXPECT_EQ(manager->GetLocalAddress(&text, nullptr), 1);
    EXPECT_STREQ(text.c_str(), "10.77.0.2");
    CControlManager::ReleaseInstance();
}

}  // namespace
