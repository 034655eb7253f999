// The ESP engine on its own: layout, keys, bounds and hostile packets.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

#include "esp_test_support.h"
#include "hex.h"
#include "kov_ipsec_esp.h"
#include "log_capture.h"

namespace {

using kovtest::EspKeys;
using kovtest::EspSuite;

// Two ends keyed from the same EspKeys, the gateway with the last argument true so that it opens
// what the client seals. The constructor uses EXPECT because gtest's ASSERT macros return from the
// function and cannot be used in a constructor.
struct Pair {
    kov_ipsec_sa client, gateway;
    explicit Pair(const EspSuite& s) {
        EspKeys k(s);
        EXPECT_EQ(kovtest::key_sa(&client, s, k), 0) << s.enc << "/" << s.auth;
        EXPECT_EQ(kovtest::key_sa(&gateway, s, k, true), 0);
    }
};

// Reads the big-endian sequence number behind the 4-byte SPI: 00 00 00 01 gives 1. The packet must
// have at least 8 bytes, so callers first check that sealing produced one.
uint32_t seq_of(const std::vector<uint8_t>& esp) { return esp[4] << 24 | esp[5] << 16 | esp[6] << 8 | esp[7]; }

TEST(Esp, AlgorithmNamesAreExact) {
    EXPECT_EQ(kov_ipsec_get_enc_algo("aes128"), KOV_ENC_AES128);
    EXPECT_EQ(kov_ipsec_get_enc_algo("aes256gcm16"), KOV_ENC_AES256GCM16);
    EXPECT_EQ(kov_ipsec_get_enc_algo("3des"), KOV_ENC_3DES);
    EXPECT_EQ(kov_ipsec_get_auth_algo("sha1"), KOV_AUTH_SHA1);
    // Near misses must not be matched by ignoring case, trimming blanks or accepting a prefix:
    // "aes128gcm" lacks the ICV size that would select a cipher.
    for (const char* name : {"AES128", "aes-128-cbc", "", "aes128 ", "aes128gcm"})
        EXPECT_EQ(kov_ipsec_get_enc_algo(name), KOV_ENC_NONE) << name;
    EXPECT_EQ(kov_ipsec_get_enc_algo(nullptr), KOV_ENC_NONE);
    EXPECT_EQ(kov_ipsec_get_auth_algo("esp-tunnel"), KOV_AUTH_NONE);
    EXPECT_EQ(kov_ipsec_get_auth_algo("SHA1"), KOV_AUTH_NONE);
}

// Every pair round-trips every size and family; sequence numbers start at 1.
TEST(Esp, RoundTripEveryPair) {
    for (const EspSuite& s : kovtest::kAllEspSuites) {
        SCOPED_TRACE(std::string(s.enc) + "/" + s.auth);
        // A new pair for each suite, so that its numbers begin at 1 again.
        Pair pair(s);
        uint32_t expected_seq = 1;
        for (size_t length : {20u, 21u, 40u, 63u, 64u, 576u, 1399u, 1400u}) {
            for (bool ipv6 : {false, true}) {
                // An IPv6 header alone takes 40 bytes, so shorter packets exist for IPv4 only.
                if (ipv6 && length < 40)
                    continue;
                std::vector<uint8_t> inner = kovtest::inner_packet(length, ipv6);
                std::vector<uint8_t> esp = kovtest::seal_esp(&pair.client, inner, ipv6);
                ASSERT_FALSE(esp.empty());
                // One counter runs over all sizes and both families, since they share one
                // association: eight IPv4 and six IPv6 packets end at number 14.
                EXPECT_EQ(seq_of(esp), expected_seq++);
                kovtest::Opened o = kovtest::open_esp(&pair.gateway, esp);
                ASSERT_EQ(o.result, 0) << length;
                EXPECT_EQ(o.inner, inner);
                EXPECT_EQ(o.is_ipv6, ipv6 ? 1 : 0);
            }
        }
    }
}

TEST(Esp, PacketLayout) {
    struct Row {
        EspSuite suite;
        size_t inner;
        uint32_t total;
        uint32_t pad;
    };
    // The totals add SPI and sequence number (8), IV, padded text and ICV. For aes128 with sha1,
    // 1400 bytes plus 6 of padding plus the 2 trailer bytes make 1408, which is 88 blocks of 16,
    // and the packet has 1444 bytes. Null encryption has no IV.
    const Row rows[] = {
        {{"aes128", "sha1"}, 1400, 8 + 16 + 1408 + 12, 6},
        {{"aes256gcm16", "null"}, 100, 8 + 8 + 104 + 16, 2},
        {{"3des", "md5"}, 100, 8 + 8 + 104 + 12, 2},
        {{"null", "sha1"}, 100, 8 + 104 + 12, 2},
        {{"aes128gcm8", "null"}, 100, 8 + 8 + 104 + 8, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.suite.enc);
        Pair pair(r.suite);
        std::vector<uint8_t> esp = kovtest::seal_esp(&pair.client, kovtest::inner_packet(r.inner, false), false);
        EXPECT_EQ(esp.size(), r.total);
        EXPECT_EQ(ntohl(*reinterpret_cast<const uint32_t*>(esp.data())), 0x11223344u);
        if (std::string(r.suite.enc) == "null") {  // the trailer is visible
            // With 100 inner bytes and 2 of padding, the pad length is at offset 110 and the next
            // header at 111, where 4 stands for IPv4. The padding itself counts 1, 2 and so on.
            EXPECT_EQ(esp[8 + r.inner + r.pad], r.pad);
            EXPECT_EQ(esp[8 + r.inner + r.pad + 1], 4);
            for (uint32_t i = 0; i < r.pad; ++i)
                EXPECT_EQ(esp[8 + r.inner + i], i + 1);
        }
    }
    // CBC IVs differ from packet to packet.
    Pair pair({"aes128", "sha1"});
    auto a = kovtest::seal_esp(&pair.client, kovtest::inner_packet(64, false), false);
    auto b = kovtest::seal_esp(&pair.client, kovtest::inner_packet(64, false), false);
    // The 16-byte IV occupies offsets 8 to 23. A fixed IV would let equal plain text show as equal
    // cipher text.
    EXPECT_NE(std::vector<uint8_t>(a.begin() + 8, a.begin() + 24), std::vector<uint8_t>(b.begin() + 8, b.begin() + 24));
}

TEST(Esp, KeysOfTheWrongLengthAndNullNullAreRefused) {
    struct Row {
        const char* enc;
        size_t ekey;
        const char* auth;
        size_t akey;
        bool ok;
    };
    // GCM keys carry a 4-byte salt behind the AES key, hence 20 and 36 bytes where CBC takes 16
    // and 32. A null algorithm accepts only an empty key, and null with null is refused although
    // both lengths are right, because such packets would have no protection at all.
    const Row rows[] = {
        {"aes128", 16, "sha1", 20, true},   {"aes128", 15, "sha1", 20, false}, {"aes128", 17, "sha1", 20, false},
        {"aes256", 32, "md5", 16, true},    {"aes256", 24, "md5", 16, false},  {"aes128", 16, "sha1", 19, false},
        {"aes128", 16, "sha1", 21, false},  {"aes128", 16, "md5", 20, false},  {"3des", 24, "md5", 16, true},
        {"3des", 16, "md5", 16, false},     {"aes128gcm16", 20, "null", 0, true}, {"aes128gcm16", 16, "null", 0, false},
        {"aes256gcm8", 36, "null", 0, true}, {"aes256gcm8", 32, "null", 0, false}, {"null", 0, "sha1", 20, true},
        {"null", 0, "null", 0, false},      {"null", 4, "sha1", 20, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.enc) + " " + std::to_string(r.ekey) + " / " + r.auth + " " + std::to_string(r.akey));
        kov_ipsec_sa sa;
        kov_ipsec_sa_init(&sa, 1, 2, KOV_REPLAY_WINDOW);
        std::vector<uint8_t> ekey = kovtest::key_bytes(r.ekey, 1), akey = kovtest::key_bytes(r.akey, 2);
        // The authentication key is set only if the cipher key was accepted, so a row tells that
        // the combination is refused but not by which of the two calls.
        bool ok = kov_esp_encap_set_cipher_key(&sa.out, kov_ipsec_get_enc_algo(r.enc), ekey.data(), ekey.size(), 1) == 0 &&
                  kov_esp_encap_set_auth_key(&sa.out, kov_ipsec_get_auth_algo(r.auth), akey.data(), akey.size()) == 0;
        EXPECT_EQ(ok, r.ok);
        if (!ok) {  // an unkeyed direction seals nothing
            uint8_t buffer[256] = {};
            uint32_t length = 0;
            // The 64 inner bytes start at offset 24 and leave 168 bytes behind them, so lack of
            // room cannot be the cause of the -1.
            EXPECT_EQ(kov_ipsec_esp_encap(&sa, buffer, sizeof buffer, &length, buffer + 24, 64, 0), -1);
        }
    }
}

// Setting the same GCM key again starts the sequence numbers again at 1; the
// explicit IV still differs, so no nonce is used twice under one key, and
// the gateway opens both packets.
TEST(Esp, GcmNoncesStayUniqueWhenTheSameKeyIsSetAgain) {
    const EspSuite s{"aes128gcm16", "null"};
    EspKeys k(s);
    kov_ipsec_sa client;
    const std::vector<uint8_t> inner = kovtest::inner_packet(64, false);
    std::vector<std::vector<uint8_t>> sent;
    for (int keying = 0; keying < 2; ++keying) {
        // The same client is keyed twice with identical keys; that is why this test does not use
        // Pair.
        ASSERT_EQ(kovtest::key_sa(&client, s, k), 0);
        sent.push_back(kovtest::seal_esp(&client, inner, false));
        // Both seq_of and the IV slices further down read within these first 16 bytes.
        ASSERT_GE(sent.back().size(), 16u);
        EXPECT_EQ(seq_of(sent.back()), 1u);
        // The gateway is new in each round, because both packets carry number 1 and a gateway that
        // had seen the first would drop the second as a replay.
        kov_ipsec_sa gateway;
        ASSERT_EQ(kovtest::key_sa(&gateway, s, k, true), 0);
        EXPECT_EQ(kovtest::open_esp(&gateway, sent.back()).inner, inner);
    }
    // Offsets 8 to 15 hold the explicit IV. Salt and sequence number are the same in both packets,
    // so this is the part of the nonce that has to differ.
    const std::vector<uint8_t> iv0(sent[0].begin() + 8, sent[0].begin() + 16);
    const std::vector<uint8_t> iv1(sent[1].begin() + 8, sent[1].begin() + 16);
    EXPECT_NE(iv0, iv1);
}

// The trailer may need block + 1 + ICV bytes: with pad = block - 1 the
// engine uses the room exactly, and one byte less is refused untouched.
TEST(Esp, TrailerBoundary) {
    for (const EspSuite& s : {EspSuite{"aes128", "sha1"}, EspSuite{"3des", "md5"}, EspSuite{"aes256gcm16", "null"},
                              EspSuite{"null", "sha1"}}) {
        SCOPED_TRACE(s.enc);
        Pair pair(s);
        const kov_esp_cipher_desc* d = kov_esp_cipher_of(kov_ipsec_get_enc_algo(s.enc));
        const size_t header = kov_esp_encap_header_length(&pair.client.out);
        const size_t trailer = kov_esp_encap_max_trailer(&pair.client.out);
        // An inner length whose padding is block - 1.
        size_t inner_length = 100;
        // Searches for the length that leaves one byte in the last block. For aes128 that is 111:
        // 111 + 2 = 113 is 1 modulo 16, so 15 bytes of padding follow. The AEAD branch also counts
        // the 8-byte explicit IV, so aes256gcm16 stops at 103.
        while ((d->aead ? (inner_length + 2 + 8) % 16 : (inner_length + 2) % d->block_size) != 1)
            ++inner_length;
        std::vector<uint8_t> inner = kovtest::inner_packet(inner_length, false);
        // For aes128 with sha1 the exact room is 24 + 111 + 29 = 164 bytes, the 29 being 15 of
        // padding, 2 trailer bytes and 12 of ICV. The second round offers 163.
        for (size_t room : {header + inner_length + trailer, header + inner_length + trailer - 1}) {
            // Exactly room bytes on the heap: a write past them is an ASan failure.
            std::unique_ptr<uint8_t[]> buffer(new uint8_t[room]);
            // The inner packet is placed where the cipher text will start, so the engine works in
            // place and only the trailer needs extra room.
            memcpy(buffer.get() + header, inner.data(), inner.size());
            uint32_t length = 0;
            int result = kov_ipsec_esp_encap(&pair.client, buffer.get(), room, &length, buffer.get() + header,
                                             static_cast<uint32_t>(inner_length), 0);
            if (room == header + inner_length + trailer) {
                ASSERT_EQ(result, 0);
                EXPECT_EQ(length, room);
                kovtest::Opened o = kovtest::open_esp(&pair.gateway, std::vector<uint8_t>(buffer.get(), buffer.get() + length));
                EXPECT_EQ(o.inner, inner);
            } else {
                EXPECT_EQ(result, -1);
            }
        }
    }
}

// Truncated, extended and bit-flipped copies of a packet are all dropped and
// leave the window alone: the genuine packet still opens afterwards.
TEST(Esp, DamagedPacketsAreDropped) {
    for (const EspSuite& s : {EspSuite{"aes128", "sha1"}, EspSuite{"3des", "md5"}, EspSuite{"aes256gcm16", "null"},
                              EspSuite{"aes128gcm8", "null"}, EspSuite{"null", "sha1"}}) {
        SCOPED_TRACE(s.enc);
        Pair pair(s);
        std::vector<uint8_t> inner = kovtest::inner_packet(90, false);
        std::vector<uint8_t> esp = kovtest::seal_esp(&pair.client, inner, false);
        // Runs from the empty packet up to one byte short, so it also covers lengths that end
        // inside the header, the IV and the ICV.
        for (size_t n = 0; n < esp.size(); ++n)
            EXPECT_EQ(kovtest::open_esp(&pair.gateway, std::vector<uint8_t>(esp.begin(), esp.begin() + n)).result, -1) << n;
        // The extra counts include whole blocks, so a longer packet cannot be refused for its
        // alignment alone: 16 bytes keep the text a multiple of each block size.
        for (size_t extra : {1u, 4u, 16u}) {
            std::vector<uint8_t> longer = esp;
            longer.insert(longer.end(), extra, 0);
            EXPECT_EQ(kovtest::open_esp(&pair.gateway, longer).result, -1) << extra;
        }
        // Flips the lowest and the highest bit of every byte, which reaches the SPI, sequence
        // number, IV, cipher text and ICV in turn.
        for (size_t byte = 0; byte < esp.size(); ++byte) {
            for (int bit : {0, 7}) {
                std::vector<uint8_t> flipped = esp;
                flipped[byte] ^= static_cast<uint8_t>(1 << bit);
                EXPECT_EQ(kovtest::open_esp(&pair.gateway, flipped).result, -1) << byte << "." << bit;
            }
        }
        // Only asks that some copies failed the integrity check, not that all of them were counted
        // there.
        EXPECT_GT(pair.gateway.auth_failure_count.load(), 0u);
        // Bit 7 of byte 4 turned number 1 into 0x80000001. Had the window moved to that before the
        // integrity check, the genuine number 1 would now be far too old and dropped.
        kovtest::Opened o = kovtest::open_esp(&pair.gateway, esp);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.inner, inner);
        EXPECT_EQ(kovtest::open_esp(&pair.gateway, esp).result, -1);  // and only once
    }
}

// Authentic packets with a bad trailer or inner length: dropped after the
// integrity check, without moving the window. Built under null encryption,
// where the trailer can be edited and the ICV recomputed.
TEST(Esp, BadTrailersAfterAuthenticationAreDropped) {
    struct Row {
        const char* name;
        int edit;  // 0 next header 6, 1 pad length too big, 2 IPv4 length off by one, 3 IPv6 shorter than its header
    };
    for (const Row& r : {Row{"next header 6", 0}, Row{"pad length beyond the text", 1}, Row{"IPv4 total length", 2},
                         Row{"short IPv6", 3}}) {
        SCOPED_TRACE(r.name);
        Pair pair({"null", "sha1"});
        std::vector<uint8_t> inner = kovtest::inner_packet(r.edit == 3 ? 40 : 62, r.edit == 3);
        std::vector<uint8_t> esp = kovtest::seal_esp(&pair.client, inner, r.edit == 3);
        // c is the length of the text with its padding and two trailer bytes: the packet less the
        // 8-byte header and the 12-byte ICV. So text[c - 1] is the next header and text[c - 2] the
        // pad length.
        const size_t c = esp.size() - 8 - 12;
        uint8_t* text = esp.data() + 8;
        if (r.edit == 0)
            text[c - 1] = 6;
        // At most c - 2 bytes can be padding, as the two trailer bytes do not count. With c = 64
        // the limit is 62, and 63 is written.
        if (r.edit == 1)
            text[c - 2] = static_cast<uint8_t>(c - 1);
        // This is the low byte of the IPv4 total length, so the header now claims 63 bytes while
        // 62 are there.
        if (r.edit == 2)
            text[3] += 1;
        if (r.edit == 3)
            text[c - 2] = 6;  // the inner packet shrinks to 36 bytes
        // The ICV covers all but its own 12 bytes. Without this step the edited packet would fail
        // the integrity check and the checks behind it would not be reached.
        ASSERT_EQ(kov_ipsec_esp_hmac_digest(&pair.client.out, esp.data(), esp.size() - 12, esp.data() + esp.size() - 12), 0);
        uint32_t failures = pair.gateway.format_failure_count.load();
        EXPECT_EQ(kovtest::open_esp(&pair.gateway, esp).result, -1);
        // Exactly one more format failure shows that the packet got past the integrity check and
        // was dropped for its content.
        EXPECT_EQ(pair.gateway.format_failure_count.load(), failures + 1);
        // The packet carried number 1, so a highest of 0 means that the window was left alone.
        EXPECT_EQ(pair.gateway.replay.highest, 0u);
    }
}

TEST(Esp, WrongSpiAndReplaysAreDropped) {
    Pair pair({"aes256gcm16", "null"});
    std::vector<uint8_t> inner = kovtest::inner_packet(60, false);
    std::vector<uint8_t> first = kovtest::seal_esp(&pair.client, inner, false);
    std::vector<uint8_t> second = kovtest::seal_esp(&pair.client, inner, false);
    std::vector<uint8_t> other_spi = first;
    // Changes the last byte of the SPI, making 0x11223344 into 0x11223345.
    other_spi[3] ^= 1;
    EXPECT_EQ(kovtest::open_esp(&pair.gateway, other_spi).result, -1);
    // Opening number 2 first moves the window ahead, so that number 1 arrives late.
    EXPECT_EQ(kovtest::open_esp(&pair.gateway, second).result, 0);
    EXPECT_EQ(kovtest::open_esp(&pair.gateway, first).result, 0);  // late but inside the window
    EXPECT_EQ(kovtest::open_esp(&pair.gateway, first).result, -1);
    // Only the repeated packet counts as a replay; the one with the wrong SPI does not.
    EXPECT_EQ(pair.gateway.replay.replay_count, 1u);
    // Without integrity there is nothing to trust a sequence number on.
    Pair plain({"aes128", "null"});
    std::vector<uint8_t> esp = kovtest::seal_esp(&plain.client, inner, false);
    // The same packet opens twice, as no replay check is applied under null authentication.
    EXPECT_EQ(kovtest::open_esp(&plain.gateway, esp).result, 0);
    EXPECT_EQ(kovtest::open_esp(&plain.gateway, esp).result, 0);
}

// The last sequence number is 2^32 - 1; after it the association sends no more.
TEST(Esp, SequenceNumbersNeverWrap) {
    Pair pair({"aes128", "sha1"});
    // seq holds the number last used, so the next packet gets 0xffffffff.
    pair.client.out.seq = 0xfffffffeu;
    std::vector<uint8_t> inner = kovtest::inner_packet(64, false);
    std::vector<uint8_t> last = kovtest::seal_esp(&pair.client, inner, false);
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(seq_of(last), 0xffffffffu);
    int result = 0;
    kovtest::LogCapture log(2);
    // seal_esp returns an empty vector on failure and passes the engine's result through the last
    // argument. Starting again at a low number would repeat numbers under the same key.
    EXPECT_TRUE(kovtest::seal_esp(&pair.client, inner, false, &result).empty());
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(log.contains("sequence numbers used up"));
    // The gateway has seen nothing yet and accepts the jump from 0 to the highest number.
    EXPECT_EQ(kovtest::open_esp(&pair.gateway, last).result, 0);
}

// A reservation takes numbers only from a keyed association, never none
// and never past 2^32 - 1; a packet is sealed only with a number of its own
// reservation.
TEST(Esp, ReservationsStayWithinTheNumbersLeft) {
    kov_ipsec_sa unkeyed;
    kov_esp_numbers numbers;
    EXPECT_EQ(kov_ipsec_esp_reserve(&unkeyed, 1, &numbers), -1);
    // A refused reservation holds no numbers, so nothing can be sealed from it.
    EXPECT_EQ(numbers.count, 0u);

    Pair pair({"aes128", "sha1"});
    EXPECT_EQ(kov_ipsec_esp_reserve(&pair.client, 0, &numbers), -1);
    // Leaves 0xfffffffe and 0xffffffff to give out.
    pair.client.out.seq = 0xfffffffdu;
    EXPECT_EQ(kov_ipsec_esp_reserve(&pair.client, 3, &numbers), -1) << "two numbers are left";
    // The refused request for three took nothing and was not cut down to two: both numbers are
    // still available here, starting at 0xfffffffe.
    ASSERT_EQ(kov_ipsec_esp_reserve(&pair.client, 2, &numbers), 0);
    EXPECT_EQ(numbers.first, 0xfffffffeu);
    EXPECT_EQ(numbers.count, 2u);
    EXPECT_EQ(kov_ipsec_esp_reserve(&pair.client, 1, &numbers), -1);
    // Ordinary sealing draws on the same counter, so it fails too once a reservation has taken the
    // last number.
    EXPECT_TRUE(kovtest::seal_esp(&pair.client, kovtest::inner_packet(64, false), false).empty());

    ASSERT_EQ(kov_ipsec_esp_reserve(&unkeyed, 1, &numbers), -1);
    std::vector<uint8_t> inner = kovtest::inner_packet(64, false);
    std::vector<uint8_t> out(256);
    uint32_t length = 0;
    // No reservation is passed. The sealed packet would need 8 + 16 + 80 + 12 = 116 of the 256
    // bytes, so the refusal is not about room.
    EXPECT_EQ(kov_ipsec_esp_encap_reserved(&pair.client, nullptr, 0, out.data(), out.size(), &length, inner.data(),
                                           static_cast<uint32_t>(inner.size()), 0),
              -1);
}

// Nothing secret or decrypted reaches the log, even at the highest level.
TEST(Esp, LogsCarryNoKeysOrPlainText) {
    // Capturing begins before the keys are set, so messages from keying are searched as well.
    kovtest::LogCapture log(7);
    EspSuite s{"aes128", "sha1"};
    EspKeys k(s);
    kov_ipsec_sa client, gateway;
    ASSERT_EQ(kovtest::key_sa(&client, s, k), 0);
    ASSERT_EQ(kovtest::key_sa(&gateway, s, k, true), 0);
    std::vector<uint8_t> inner = kovtest::inner_packet(64, false);
    std::vector<uint8_t> esp = kovtest::seal_esp(&client, inner, false);
    // A damaged ICV and, below, a key of 15 bytes take the engine through two failure paths, where
    // a message is most likely to quote its data.
    esp.back() ^= 1;
    kovtest::open_esp(&gateway, esp);
    std::vector<uint8_t> short_key(15, 0xab);
    kov_esp_encap_set_cipher_key(&client.out, KOV_ENC_AES128, short_key.data(), short_key.size(), 1);
    std::string all = log.all();
    // Four bytes in hex are enough to spot a leak even if only the start of the key were printed.
    EXPECT_EQ(all.find(kovtest::hex(k.c2s_ekey.data(), 4)), std::string::npos);
    EXPECT_EQ(all.find("abab"), std::string::npos);
    // Offset 20 is the first byte behind the IPv4 header, so the search is for payload and not for
    // addresses.
    EXPECT_EQ(all.find(kovtest::hex(inner.data() + 20, 4)), std::string::npos);
}

TEST(Esp, IpHeaderChecksumCoversOptions) {
    // 24-byte header (IHL 6): the checksum runs over all of it.
    uint8_t header[24] = {0x46, 0, 0, 24, 0x12, 0x34, 0x40, 0, 64, 1, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 1, 1, 1, 0};
    int sum = kov_in_ip_checksum(header, sizeof header);
    ASSERT_GE(sum, 0);
    uint16_t stored = static_cast<uint16_t>(sum);
    // The value is copied into the checksum field as it lies in memory, so the function has to
    // return it in network byte order.
    memcpy(header + 10, &stored, 2);
    uint32_t total = 0;
    // Adds the header as big-endian 16-bit words. Without the checksum they come to 0xee51, so the
    // stored value must be its complement 0x11ae. The first 20 bytes alone would give 0xec50,
    // which is how a checksum that skips the options would be noticed.
    for (size_t i = 0; i < sizeof header; i += 2)
        total += header[i] << 8 | header[i + 1];
    // Folds carries back into the low 16 bits, as ones' complement addition requires; a header
    // with a correct checksum then sums to 0xffff.
    while (total >> 16)
        total = (total & 0xffff) + (total >> 16);
    EXPECT_EQ(total, 0xffffu);
    // The header length field says 24 bytes, so 23 cannot hold the header.
    EXPECT_EQ(kov_in_ip_checksum(header, 23), -1);
    // A length field of 4 means 16 bytes, less than the 20 that an IPv4 header has at least.
    header[0] = 0x44;
    EXPECT_EQ(kov_in_ip_checksum(header, sizeof header), -1);
}

}  // namespace
