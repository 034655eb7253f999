// The ESP engine against independent implementations: scapy's
// SecurityAssociation (UDP-encapsulated ESP, tunnel mode) in both directions
// for every algorithm pair both support, and AES-GCM with 8-, 12- and
// 16-byte ICVs against python3-cryptography known answers.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <sstream>
#include <string>
#include <vector>

#include "esp_test_support.h"
#include "hex.h"
#include "test_support.h"

namespace {

using kovtest::EspKeys;
using kovtest::EspSuite;

// Ties one of our suites to the names scapy uses for the same algorithms. The position in the
// table also serves as the link from an expected result back to its suite and its keyed SA.
struct Pair {
    EspSuite ours;
    const char* scapy_enc;
    const char* scapy_auth;
    int icv;  // GCM ICV given to scapy (0: its default)
};

// The "null" entries differ in meaning: AES-CBC with "null" has no integrity check, whereas the
// GCM suites have it because the cipher authenticates by itself.
const Pair pairs[] = {
    {{"3des", "md5"}, "3DES", "HMAC-MD5-96", 0},
    {{"3des", "sha1"}, "3DES", "HMAC-SHA1-96", 0},
    {{"aes128", "md5"}, "AES-CBC", "HMAC-MD5-96", 0},
    {{"aes128", "sha1"}, "AES-CBC", "HMAC-SHA1-96", 0},
    {{"aes192", "sha1"}, "AES-CBC", "HMAC-SHA1-96", 0},
    {{"aes256", "md5"}, "AES-CBC", "HMAC-MD5-96", 0},
    {{"aes256", "sha1"}, "AES-CBC", "HMAC-SHA1-96", 0},
    {{"aes128", "null"}, "AES-CBC", "NULL", 0},
    {{"null", "sha1"}, "NULL", "HMAC-SHA1-96", 0},
    {{"aes128gcm16", "null"}, "AES-GCM", "NULL", 16},
    {{"aes192gcm16", "null"}, "AES-GCM", "NULL", 16},
    {{"aes256gcm16", "null"}, "AES-GCM", "NULL", 16},
};

struct Sample {
    size_t length;
    bool ipv6;
};
// The lengths are those of whole inner packets: 20 and 40 are a bare IPv4 and IPv6 header. 577 is
// odd, so it needs padding under any alignment: with the 2 trailer bytes it is 579, which takes 13
// more to reach 592, a multiple of 16.
const Sample samples[] = {{20, false}, {64, false}, {577, false}, {1400, false}, {40, true}, {100, true}, {1400, true}};

// Builds one request for the Python peer, with binary fields as hex text. cJSON copies the
// strings, so the temporaries may go away at once. The caller owns the object and may add further
// fields before it is sent.
cJSON* job(const char* op, const Pair& p, const std::vector<uint8_t>& ekey, const std::vector<uint8_t>& akey,
           uint32_t spi, uint32_t seq, const std::vector<uint8_t>& data) {
    cJSON* j = cJSON_CreateObject();
    cJSON_AddStringToObject(j, "op", op);
    cJSON_AddStringToObject(j, "enc", p.scapy_enc);
    cJSON_AddStringToObject(j, "auth", p.scapy_auth);
    cJSON_AddStringToObject(j, "ekey", kovtest::hex(ekey.data(), ekey.size()).c_str());
    cJSON_AddStringToObject(j, "akey", kovtest::hex(akey.data(), akey.size()).c_str());
    cJSON_AddNumberToObject(j, "spi", spi);
    cJSON_AddNumberToObject(j, "seq", seq);
    cJSON_AddNumberToObject(j, "icv", p.icv);
    cJSON_AddStringToObject(j, "data", kovtest::hex(data.data(), data.size()).c_str());
    return j;
}

// Null gives an empty vector, so a field absent from an answer shows up as a failed comparison. A
// single digit left at the end is dropped: "abc" gives just 0xab.
std::vector<uint8_t> unhex(const char* text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; text && text[i] && text[i + 1]; i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
    return out;
}

// Runs the peer over the jobs; one parsed answer per job (owned by the caller).
std::vector<cJSON*> run_peer(const std::vector<cJSON*>& jobs) {
    // The directory has to last until the answers have been read; they are parsed into memory
    // before the function returns.
    kovtest::TempDir dir;
    std::string lines;
    // Unformatted JSON contains no line breaks, so each job is exactly one line. Sending them as a
    // batch starts Python once per test instead of once per packet.
    for (cJSON* j : jobs) {
        char* text = cJSON_PrintUnformatted(j);
        lines += text;
        lines += "\n";
        cJSON_free(text);
    }
    kovtest::write_file(dir.file("jobs"), lines);
    std::string out;
    int status = kovtest::run_args({"/usr/bin/python3", kovtest::source_dir() + "/peers/esp_peer.py",
                                    dir.file("jobs"), dir.file("answers")},
                                   &out);
    // An ASSERT cannot be used in a function that returns a value. After a failure the list is
    // short or empty, and the callers stop at their size check.
    EXPECT_EQ(status, 0) << out;
    std::vector<cJSON*> answers;
    std::istringstream in(kovtest::file_exists(dir.file("answers")) ? kovtest::read_file(dir.file("answers")) : "");
    // A line that does not parse is stored as null and not skipped, so answers stay at the index
    // of their job; the callers check for null.
    for (std::string line; std::getline(in, line);)
        answers.push_back(cJSON_Parse(line.c_str()));
    return answers;
}

// Returns null for a missing or non-string field. The text belongs to the answer, so it is valid
// only until delete_all.
const char* text_of(const cJSON* answer, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(answer, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// The peer's sealed packet opens here into the inner packet of its family.
void expect_opens(kov_ipsec_sa* sa, const std::vector<uint8_t>& esp, const std::vector<uint8_t>& inner, bool ipv6) {
    kovtest::Opened o = kovtest::open_esp(sa, esp);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.inner, inner);
    EXPECT_EQ(o.is_ipv6, ipv6 ? 1 : 0);
}

// Must come after the last use of text_of. Null answers are fine, since cJSON_Delete accepts them.
void delete_all(const std::vector<cJSON*>& jobs, const std::vector<cJSON*>& answers) {
    for (cJSON* j : jobs)
        cJSON_Delete(j);
    for (cJSON* a : answers)
        cJSON_Delete(a);
}

// Our sealed packets open at the peer; the peer's sealed packets open here.
TEST(EspInterop, EveryAlgorithmPairBothDirectionsWithScapy) {
    // Kept in step with jobs: each push to one list is followed by a push to the other, so index n
    // means the same packet in jobs, expects and answers.
    struct Expect {
        size_t pair;
        std::vector<uint8_t> inner;
        bool ipv6;
        bool ours_sealed;
    };
    std::vector<cJSON*> jobs;
    std::vector<Expect> expects;
    // The SAs outlive the first loop because they open the peer's packets in the second, after the
    // peer has run.
    std::vector<std::unique_ptr<kov_ipsec_sa>> sas;
    for (size_t i = 0; i < std::size(pairs); ++i) {
        const Pair& p = pairs[i];
        EspKeys k(p.ours);
        auto sa = std::make_unique<kov_ipsec_sa>();
        ASSERT_EQ(kovtest::key_sa(sa.get(), p.ours, k), 0) << p.ours.enc << "/" << p.ours.auth;
        // Numbers the peer's packets 1 to 7, one per sample. They are later opened in the same
        // order, so the SA sees a rising sequence.
        uint32_t seq = 1;
        for (const Sample& s : samples) {
            std::vector<uint8_t> inner = kovtest::inner_packet(s.length, s.ipv6, static_cast<uint8_t>(i));
            // The client-to-server keys seal here and open at the peer; the "seal" job uses the
            // other direction's keys. The 0 stands in the sequence field because a sealed packet
            // carries its own number.
            jobs.push_back(job("open", p, k.c2s_ekey, k.c2s_akey, k.c2s_spi, 0, kovtest::seal_esp(sa.get(), inner, s.ipv6)));
            expects.push_back({i, inner, s.ipv6, true});
            jobs.push_back(job("seal", p, k.s2c_ekey, k.s2c_akey, k.s2c_spi, seq++, inner));
            expects.push_back({i, inner, s.ipv6, false});
        }
        sas.push_back(std::move(sa));
    }
    std::vector<cJSON*> answers = run_peer(jobs);
    ASSERT_EQ(answers.size(), jobs.size());
    for (size_t n = 0; n < jobs.size(); ++n) {
        const Expect& e = expects[n];
        const Pair& p = pairs[e.pair];
        SCOPED_TRACE(std::string(p.ours.enc) + "/" + p.ours.auth + (e.ours_sealed ? " sealed here" : " sealed by scapy") +
                     " length " + std::to_string(e.inner.size()) + (e.ipv6 ? " IPv6" : " IPv4"));
        ASSERT_NE(answers[n], nullptr);
        EXPECT_EQ(text_of(answers[n], "error"), nullptr) << text_of(answers[n], "error");
        if (e.ours_sealed) {
            EXPECT_EQ(unhex(text_of(answers[n], "inner")), e.inner);
            // The ESP next-header value names the inner packet: 41 for IPv6, 4 for IPv4.
            EXPECT_EQ(cJSON_GetObjectItem(answers[n], "nh")->valueint, e.ipv6 ? 41 : 4);
            EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(answers[n], "pad_ok")));
        } else {
            expect_opens(sas[e.pair].get(), unhex(text_of(answers[n], "esp")), e.inner, e.ipv6);
        }
    }
    delete_all(jobs, answers);
}

// GCM known answers: the explicit IV is the sequence number, so a sealed
// packet is fully determined and must equal the RFC 4106 packet that
// python3-cryptography builds from the same key, salt, IV and padding. The
// other way, packets padded to 4 bytes (as RFC 4106 senders do) open here.
TEST(EspInterop, GcmIcvLengthsAgainstCryptographyKnownAnswers) {
    const char* suites[] = {"aes128gcm8", "aes128gcm12", "aes128gcm16", "aes192gcm12", "aes256gcm8", "aes256gcm16"};
    struct Expect {
        size_t suite;
        std::vector<uint8_t> inner, sealed;
        bool ipv6;
        bool kat;
    };
    std::vector<cJSON*> jobs;
    std::vector<Expect> expects;
    std::vector<std::unique_ptr<kov_ipsec_sa>> sas;
    for (size_t i = 0; i < std::size(suites); ++i) {
        EspSuite suite{suites[i], "null"};
        EspKeys k(suite);
        auto sa = std::make_unique<kov_ipsec_sa>();
        ASSERT_EQ(kovtest::key_sa(sa.get(), suite, k), 0);
        // The ICV length comes from the engine's own cipher table and is handed to the peer. A
        // wrong entry there would make the packets differ from the known answers in length.
        const int icv = kov_esp_cipher_of(kov_ipsec_get_enc_algo(suites[i]))->icv_length;
        Pair p{suite, "AES-GCM", "NULL", icv};
        // Mirrors the SA's outgoing counter: it is raised once after each seal, so the first
        // packet has number 1. An extra seal_esp in this loop would put the two out of step.
        uint32_t seq = 0;
        for (const Sample& s : samples) {
            std::vector<uint8_t> inner = kovtest::inner_packet(s.length, s.ipv6, static_cast<uint8_t>(i * 3));
            std::vector<uint8_t> sealed = kovtest::seal_esp(sa.get(), inner, s.ipv6);
            ++seq;
            cJSON* j = job("gcm", p, k.c2s_ekey, {}, k.c2s_spi, seq, inner);
            // The explicit IV: the keying's random half as sealed, then the sequence number.
            ASSERT_GE(sealed.size(), 16u);
            // Bytes 0 to 7 are the SPI and sequence number, so the IV starts at byte 8. Its random
            // half has to be taken from the packet, but the counter half is computed here, so a
            // wrong counter in the sealed packet shows up as a mismatch.
            uint8_t iv[8] = {sealed[8], sealed[9], sealed[10], sealed[11],
                             uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq)};
            cJSON_AddStringToObject(j, "iv", kovtest::hex(iv, 8).c_str());
            // The padding must match ours byte for byte: a 20-byte packet plus the 2 trailer bytes
            // is 22 and is padded by 10 to 32.
            cJSON_AddNumberToObject(j, "align", 16);
            cJSON_AddNumberToObject(j, "nh", s.ipv6 ? 41 : 4);
            jobs.push_back(j);
            expects.push_back({i, inner, sealed, s.ipv6, true});
            // The gateway's direction, padded to 4 bytes.
            j = job("gcm", p, k.s2c_ekey, {}, k.s2c_spi, seq, inner);
            // The last byte changes with the sequence number, so no IV repeats under one key, as
            // GCM requires. The value is unlike our own IV layout, so opening must take the IV
            // from the packet.
            uint8_t other_iv[8] = {0x9a, 0x8b, 0x7c, 0x6d, 0x5e, 0x4f, 0x30, uint8_t(seq)};
            cJSON_AddStringToObject(j, "iv", kovtest::hex(other_iv, 8).c_str());
            // Here the same 20-byte packet gets only 2 bytes of padding, from 22 to 24, which is
            // not a multiple of the AES block.
            cJSON_AddNumberToObject(j, "align", 4);
            cJSON_AddNumberToObject(j, "nh", s.ipv6 ? 41 : 4);
            jobs.push_back(j);
            expects.push_back({i, inner, {}, s.ipv6, false});
        }
        sas.push_back(std::move(sa));
    }
    std::vector<cJSON*> answers = run_peer(jobs);
    ASSERT_EQ(answers.size(), jobs.size());
    for (size_t n = 0; n < jobs.size(); ++n) {
        const Expect& e = expects[n];
        SCOPED_TRACE(std::string(suites[e.suite]) + (e.kat ? " known answer" : " 4-byte aligned from cryptography") +
                     " length " + std::to_string(e.inner.size()));
        ASSERT_NE(answers[n], nullptr);
        std::vector<uint8_t> esp = unhex(text_of(answers[n], "esp"));
        if (e.kat) {
            // Covers the whole packet, from header to ICV. Comparing hex text makes a failure
            // readable.
            EXPECT_EQ(kovtest::hex(e.sealed.data(), e.sealed.size()), kovtest::hex(esp.data(), esp.size()));
        } else {
            expect_opens(sas[e.suite].get(), esp, e.inner, e.ipv6);
        }
    }
    delete_all(jobs, answers);
}

}  // namespace
