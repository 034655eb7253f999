// The SSL tunnel's wire format: the tunnel request and the frames cut out of
// the TLS stream whatever the reads look like.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tunnel/CKovSslVPN.h"
#include "tunnel/kov_ssl_balanced_answer.h"
#include "tunnel/kov_ssl_tunnel_frame.h"
#include "log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds one frame as it lies on the wire, a 16-byte header and then the payload. The magic and
// the flag at byte 9 are written over the finished header so that a test can spoil either. The
// size field has 16 bits, so a payload must stay below 65536 bytes for the header to tell its true
// length.
Bytes Frame(uint8_t type, const std::string& payload, uint8_t flag = 0, uint32_t magic = KOV_SSL_FRAME_MAGIC) {
    Bytes out(KOV_SSL_FRAME_HEADER);
    kov_ssl_frame_header(out.data(), type, 0x0800, static_cast<uint16_t>(payload.size()));
    out[0] = static_cast<uint8_t>(magic >> 24);
    out[1] = static_cast<uint8_t>(magic >> 16);
    out[2] = static_cast<uint8_t>(magic >> 8);
    out[3] = static_cast<uint8_t>(magic);
    out[9] = flag;
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Feeds the stream in pieces of the given sizes (the rest in one) and
// collects the payloads of the frames that come out, in order.
std::vector<std::string> Cut(const Bytes& stream, const std::vector<size_t>& pieces, size_t maxPayload,
                             bool* broken = nullptr) {
    KovSslFrameReader reader(maxPayload);
    std::vector<std::string> out;
    size_t at = 0;
    // Each payload is copied out before the reader is called again, so the result does not depend
    // on how long the returned pointer stays valid. The length covers the header too: an empty
    // frame has length 16 and gives an empty string.
    auto drain = [&] {
        const uint8_t* frame = nullptr;
        size_t length = 0;
        while (reader.Next(&frame, &length) == KovSslFrameReader::Status::Frame)
            out.emplace_back(reinterpret_cast<const char*>(frame) + KOV_SSL_FRAME_HEADER,
                             length - KOV_SSL_FRAME_HEADER);
    };
    for (size_t piece : pieces) {
        // Clamped to what is left, so a piece larger than the remaining stream cannot read past
        // its end.
        const size_t n = std::min(piece, stream.size() - at);
        reader.Feed(stream.data() + at, n);
        at += n;
        drain();
    }
    reader.Feed(stream.data() + at, stream.size() - at);
    drain();
    if (broken)
        *broken = reader.Broken();
    return out;
}

std::vector<size_t> Ones(size_t count) {
    return std::vector<size_t>(count, 1);
}

TEST(KovSslFrameReader, FramesComeOutWholeWhateverTheReads) {
    const Bytes stream = Join({Frame(1, "first packet"), Frame(0, ""), Frame(1, std::string(1400, 'x')),
                               Frame(1, "last")});
    const std::vector<std::string> expected = {"first packet", "", std::string(1400, 'x'), "last"};
    // Where the cuts fall: 7, 20 and 3 end inside the first header, one byte short of the first
    // frame's end and two bytes into the second header. 144 and 900 both end inside the 1400-byte
    // payload, after 84 and 984 of its bytes. 28, 16 and 16 end after the first frame, after the
    // empty one and right after the third header.
    const struct {
        const char* name;
        std::vector<size_t> pieces;
    } cases[] = {
        {"all in one read", {}},
        {"byte by byte", Ones(stream.size())},
        {"split inside a header", {7, 20, 3}},
        {"split inside a payload", {16 + 12 + 16 + 100, 900}},
        {"header alone, payload later", {28, 16, 16}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool broken = true;
        EXPECT_EQ(Cut(stream, c.pieces, CKovSslVPN::kMaxFramePayload, &broken), expected);
        EXPECT_FALSE(broken);
    }
}

// An unwanted frame with a good magic still tells its length, so the reader can skip its header
// and payload and go on at the next frame. Losing count by one byte would lose "after" or break
// the stream.
TEST(KovSslFrameReader, UnknownTypesAndOverLongFramesAreDroppedAndTheStreamStaysInStep) {
    const struct {
        const char* name;
        Bytes bad;
        const char* logged;
    } cases[] = {
        {"type 9", Frame(9, "ninth"), "unknown type"},
        {"type 255", Frame(255, std::string(300, 'u')), "unknown type"},
        {"payload above the limit", Frame(1, std::string(200, 'L')), "longer than a packet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream = Join({Frame(1, "before"), c.bad, Frame(1, "after")});
        // The first frame takes 22 bytes, so pieces of 20 and 10 end inside its payload and 8
        // bytes into the bad frame's header. Byte by byte, the bad payload is skipped across many
        // calls.
        for (const std::vector<size_t>& pieces : {std::vector<size_t>{}, Ones(stream.size()), {20, 10}}) {
            kovtest::LogCapture log(5);
            bool broken = true;
            EXPECT_EQ(Cut(stream, pieces, 100, &broken), (std::vector<std::string>{"before", "after"}));
            EXPECT_FALSE(broken);
            EXPECT_TRUE(log.contains(c.logged, 2));
        }
    }
}

// Without the magic the length field means nothing, so there is no place to go on from. Unlike an
// unknown type this ends the stream, and the intact frame behind it does not come out either.
TEST(KovSslFrameReader, AHeaderWithoutTheMagicBreaksTheStreamForGood) {
    kovtest::LogCapture log(5);
    const Bytes stream = Join({Frame(1, "kept"), Frame(1, "lost", 0, 0xDEADBEEF), Frame(1, "also lost")});
    bool broken = false;
    EXPECT_EQ(Cut(stream, {}, 100, &broken), (std::vector<std::string>{"kept"}));
    EXPECT_TRUE(broken);
    EXPECT_TRUE(log.contains("invalid tunnel packet len", 2));
}

TEST(KovSslTunnelRequest, UserAndCookieAreEncodedAndNothingElseChanges) {
    // A blank becomes %20 here, not the '+' of kov_url_encoded. A '+' in a cookie has to be
    // escaped because form decoding turns a bare one into a blank. The path is not encoded, so one
    // with a blank is refused: the blank would end the request target early.
    const struct {
        const char* name;
        const char* path;
        const char* user;
        const char* cookie;
        const char* expected;  // null: refused
    } cases[] = {
        {"plain", "/ssl-tunnel-connect.sslvpn", "alice", "0123abcd",
         "GET /ssl-tunnel-connect.sslvpn?user=alice&authcookie=0123abcd HTTP/1.1\r\n\r\n"},
        {"blank in the user is %20", "/t", "Alice Smith", "c", "GET /t?user=Alice%20Smith&authcookie=c HTTP/1.1\r\n\r\n"},
        {"line feed and carriage return dropped", "/t", "bob\r\n", "ab\ncd\r",
         "GET /t?user=bob&authcookie=abcd HTTP/1.1\r\n\r\n"},
        {"base64 cookie keeps its +, / and =", "/t", "u", "a+b/c=", "GET /t?user=u&authcookie=a%2bb%2fc%3d HTTP/1.1\r\n\r\n"},
        {"& and = in the user cannot add fields", "/t", "x&authcookie=evil", "c",
         "GET /t?user=x%26authcookie%3devil&authcookie=c HTTP/1.1\r\n\r\n"},
        {"domain user", "/t", "corp\\eve", "c", "GET /t?user=corp%5ceve&authcookie=c HTTP/1.1\r\n\r\n"},
        {"empty path", "", "u", "c", nullptr},
        {"relative path", "tunnel", "u", "c", nullptr},
        {"path with a blank", "/a b", "u", "c", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KovSecretText request;
        EXPECT_EQ(kov_ssl_tunnel_request(c.path, c.user, c.cookie, request), c.expected != nullptr);
        EXPECT_EQ(request.text, c.expected ? c.expected : "");
    }
}

TEST(KovSslTunnelRequest, ALongCookieIsNeverCut) {
    // Blanks grow the most, from one byte to three: 3000 of them make 9000 encoded bytes, all of
    // which must be in the request.
    const std::string cookie(3000, ' ');
    KovSecretText request;
    ASSERT_TRUE(kov_ssl_tunnel_request("/t", "u", cookie.c_str(), request));
    std::string encoded;
    for (size_t i = 0; i < cookie.size(); ++i)
        encoded += "%20";
    EXPECT_EQ(request.text, "GET /t?user=u&authcookie=" + encoded + " HTTP/1.1\r\n\r\n");
}

// The long form: the opaque value in the cookie's place, then the install
// mark and the preferred addresses, every value encoded once.
TEST(KovSslTunnelRequest, BalancedFormCarriesThePreferredAddresses) {
    const struct {
        const char* name;
        const char* opaque;
        const char* ip;
        const char* ipv6;
        const char* expected;  // null: refused
    } cases[] = {
        {"both addresses", "op+/=", "10.99.0.2", "fd99::2",
         "GET /t?user=Alice%20Smith&authcookie=op%2b%2f%3d&install=yes&preferred-ip=10.99.0.2&preferred-ipv6=fd99%3a%3a2"
         " HTTP/1.1\r\n\r\n"},
        {"no addresses yet", "op", "", "",
         "GET /t?user=Alice%20Smith&authcookie=op&install=yes&preferred-ip=&preferred-ipv6= HTTP/1.1\r\n\r\n"},
        {"no opaque value", "", "10.99.0.2", "",
         "GET /t?user=Alice%20Smith&authcookie=&install=yes&preferred-ip=10.99.0.2&preferred-ipv6= HTTP/1.1\r\n\r\n"},
        {"an address text cannot add fields", "op", "1.2.3.4&install=no", "",
         "GET /t?user=Alice%20Smith&authcookie=op&install=yes&preferred-ip=1.2.3.4%26install%3dno&preferred-ipv6="
         " HTTP/1.1\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KovSecretText request;
        EXPECT_EQ(kov_ssl_tunnel_balanced_request("/t", "Alice Smith", c.opaque, c.ip, c.ipv6, request),
                  c.expected != nullptr);
        EXPECT_EQ(request.text, c.expected ? c.expected : "");
    }
    KovSecretText request;
    EXPECT_FALSE(kov_ssl_tunnel_balanced_request("relative", "u", "op", "", "", request));
    EXPECT_EQ(request.text, "");
}

// A load-balanced answer: blanks of the given length with the texts put
// at their places, ending in "START_TUNNEL".
std::string BalancedAnswer(size_t startAt, const std::vector<std::pair<size_t, std::string>>& fields) {
    // The offsets count from the answer's start. The start mark adds 12 bytes, so 98 blanks give
    // an answer of 110 bytes and 176 give one of 188.
    std::string answer(startAt, ' ');
    // Texts go in in the order given and keep the length as long as they end within the blanks. A
    // later text may lie over an earlier one: the escape character at 8 replaces a digit of the
    // address at 4.
    for (const auto& [at, text] : fields)
        answer.replace(at, text.size(), text);
    return answer + KOV_SSL_TUNNEL_START;
}

TEST(KovSslBalancedAnswer, AddressesAreReadAtTheirPlaces) {
    const std::string nul("10.99.0.7\0junk", 14);
    const struct {
        const char* name;
        std::string answer;
        const char* vip, *gateway, *vip6, *gateway6;
        bool ipv6;
    } cases[] = {
        {"IPv4 form", BalancedAnswer(98, {{4, "10.99.0.7"}, {19, "10.99.0.254"}}), "10.99.0.7", "10.99.0.254", "", "",
         false},
        {"IPv6 form of 188 bytes",
         BalancedAnswer(176, {{4, "10.99.0.7"}, {19, "10.99.0.254"}, {98, "fd99::7"}, {137, "fd99::fe"}}),
         "10.99.0.7", "10.99.0.254", "fd99::7", "fd99::fe", true},
        {"IPv6 fields of another length are not read", BalancedAnswer(177, {{4, "10.99.0.7"}, {98, "not an address"}}),
         "10.99.0.7", "", "", "", false},
        {"IPv6 only", BalancedAnswer(176, {{98, "fd99::7"}}), "", "", "fd99::7", "", true},
        {"a field ends at a NUL or before trailing tabs", BalancedAnswer(98, {{4, nul}, {19, "10.99.0.254\t\t"}}),
         "10.99.0.7", "10.99.0.254", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KovSslBalancedAnswer read;
        ASSERT_TRUE(kov_ssl_balanced_answer_read(c.answer, &read));
        EXPECT_EQ(read.vip, c.vip);
        EXPECT_EQ(read.innerGatewayIp, c.gateway);
        EXPECT_EQ(read.hasIpv6, c.ipv6);
        EXPECT_EQ(read.vip6, c.vip6);
        EXPECT_EQ(read.innerGatewayIpv6, c.gateway6);
    }
}

TEST(KovSslBalancedAnswer, MalformedAnswersAreRefusedAndChangeNothing) {
    // An address one place late leaves a blank at 4 and is refused, so leading blanks are not
    // skipped. Two 15-character fields at 4 and 19 end at 34, one more than the 33 blanks of the
    // short answer. A gateway address alone is not enough either.
    const struct {
        const char* name;
        std::string answer;
    } cases[] = {
        {"field that is no address", BalancedAnswer(98, {{4, "10.99.0.300"}})},
        {"IPv4 text in the IPv6 field", BalancedAnswer(176, {{4, "10.99.0.7"}, {98, "10.99.0.8"}})},
        {"address not at its place", BalancedAnswer(98, {{5, "10.99.0.7"}})},
        {"no virtual address", BalancedAnswer(98, {{19, "10.99.0.254"}})},
        {"too short for the fields", BalancedAnswer(33, {{4, "10.99.0.7"}})},
        {"plain start", KOV_SSL_TUNNEL_START},
        {"no start at its end", BalancedAnswer(98, {{4, "10.99.0.7"}}) + "x"},
        {"control character in a field", BalancedAnswer(98, {{4, "10.99.0.7\n"}, {8, "\x1b"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KovSslBalancedAnswer read;
        read.vip = "before";
        kovtest::LogCapture log;
        EXPECT_FALSE(kov_ssl_balanced_answer_read(c.answer, &read));
        EXPECT_EQ(read.vip, "before");
        EXPECT_TRUE(log.contains("load-balanced SSL tunnel answer", 2));
        // The refusal is logged, but a raw escape character out of the answer must not be, since a
        // terminal showing the log would act on it.
        EXPECT_FALSE(log.contains("\x1b"));
    }
}

// One whole frame as the tunnel reads it: payload, keep-alive and notice.
TEST(CKovSslVPN, DecapRecvDataReadsOneWholeFrame) {
    CKovSslVPN vpn(nullptr);
    // The result is 0 for a frame taken, 1 for data whose flag is set and -1 for a refusal. The
    // code is not the frame type: types 2, 3, 5 and 8 give 1, 5, 2 and 8. Type 0 sets keepAlive
    // and leaves the code at 0.
    const struct {
        const char* name;
        Bytes frame;
        int result;
        std::string payload;
        int keepAlive;
        int code;
    } cases[] = {
        {"data", Frame(1, "packet"), 0, "packet", 0, 0},
        {"type 4 is carried like data", Frame(4, "four"), 0, "four", 0, 0},
        {"data with a flag", Frame(1, "flagged", 1), 1, "flagged", 0, 0},
        {"keep-alive", Frame(0, ""), 0, "", 1, 0},
        {"logout", Frame(2, ""), 0, "", 0, 1},
        {"inactivity", Frame(3, ""), 0, "", 0, 5},
        {"lifetime", Frame(5, ""), 0, "", 0, 2},
        {"admin logout", Frame(8, ""), 0, "", 0, 8},
        {"type 9", Frame(9, ""), -1, "", 0, 0},
        {"other magic", Frame(1, "x", 0, 0x1A2B3C4E), -1, "", 0, 0},
        {"short", Bytes(10, 0), -1, "", 0, 0},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t* payload = nullptr;
        uint32_t length = 0;
        int keepAlive = 0, code = 0;
        uint16_t ethertype = 0;
        EXPECT_EQ(vpn.DecapRecvData(c.frame.data(), static_cast<uint32_t>(c.frame.size()), &payload, &length,
                                    &keepAlive, &ethertype, &code),
                  c.result);
        if (c.result >= 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(payload ? payload : c.frame.data()), length), c.payload);
        }
        EXPECT_EQ(keepAlive, c.keepAlive);
        EXPECT_EQ(code, c.code);
    }
    // The header says 3 bytes but 4 follow, 20 bytes in all against 19. The call expects exactly
    // one whole frame, so the extra byte is refused and not kept for a next one.
    Bytes lying = Frame(1, "abc");
    lying.push_back('!');
    uint8_t* payload = nullptr;
    uint32_t length = 0;
    int keepAlive = 0, code = 0;
    uint16_t ethertype = 0;
    kovtest::LogCapture log(5);
    EXPECT_EQ(vpn.DecapRecvData(lying.data(), static_cast<uint32_t>(lying.size()), &payload, &length, &keepAlive,
                                &ethertype, &code),
              -1);
    EXPECT_TRUE(log.contains("unmatched tunnelled packet len", 2));
}

TEST(CKovSslVPN, EncapSendDataWritesTheHeaderInFront) {
    CKovSslVPN vpn(nullptr);
    uint8_t buffer[64] = {};
    uint8_t* packet = buffer + KOV_SSL_FRAME_HEADER;
    // The high four bits of 0x60 are the IP version, 6, and the header below carries the IPv6
    // ethertype 86 DD. With the 7 letters the packet has 8 bytes; the escape ends at the p, which
    // is no hex digit.
    std::memcpy(packet, "\x60payload", 8);
    uint8_t* frame = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(vpn.EncapSendData(packet, 8, &frame, &length, buffer, sizeof buffer, true), 0);
    EXPECT_EQ(frame, buffer);
    EXPECT_EQ(length, 24u);
    // Four bytes of magic, two of ethertype, two of payload length without the header, type 1 for
    // data, then the flag and six bytes that stay 0.
    const uint8_t header[16] = {0x1A, 0x2B, 0x3C, 0x4D, 0x86, 0xDD, 0, 8, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(buffer, header, 16), 0);
    // Four bytes lie in front of this packet where the header needs 16, so the call has to fail.
    EXPECT_EQ(vpn.EncapSendData(buffer + 4, 8, &frame, &length, buffer, sizeof buffer, false), -1);
}

}  // namespace
