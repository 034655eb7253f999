// The ESP engine under concurrent packet calls: sequence numbers are handed
// out once each, and a packet delivered twice at the same time is accepted
// once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "esp_test_support.h"

namespace {

constexpr int kThreads = 8;
constexpr int kPerThread = 200;

TEST(EspConcurrency, SequenceNumbersAreNeverReused) {
    // Covers both ways of protecting a packet: a cipher with a separate HMAC, and AES-GCM, which
    // authenticates by itself and so is paired with "null".
    for (const kovtest::EspSuite& s : {kovtest::EspSuite{"aes128", "sha1"}, kovtest::EspSuite{"aes256gcm16", "null"}}) {
        SCOPED_TRACE(s.enc);
        kovtest::EspKeys k(s);
        kov_ipsec_sa client, gateway;
        ASSERT_EQ(kovtest::key_sa(&client, s, k), 0);
        ASSERT_EQ(kovtest::key_sa(&gateway, s, k, true), 0);
        std::vector<std::vector<uint8_t>> sealed;
        std::mutex lock;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                std::vector<uint8_t> inner = kovtest::inner_packet(100 + t, false, static_cast<uint8_t>(t));
                for (int i = 0; i < kPerThread; ++i) {
                    // Sealing runs outside the lock, so the threads really compete for the shared
                    // SA's sequence numbers. The lock below guards only the vector.
                    std::vector<uint8_t> esp = kovtest::seal_esp(&client, inner, false);
                    std::lock_guard guard(lock);
                    sealed.push_back(std::move(esp));
                }
            });
        }
        for (auto& t : threads)
            t.join();
        ASSERT_EQ(sealed.size(), static_cast<size_t>(kThreads * kPerThread));
        // The ESP header holds a 4-byte SPI and then the sequence number, high byte first, in
        // bytes 4 to 7.
        auto seq = [](const std::vector<uint8_t>& p) { return uint32_t(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7]; };
        // Threads append in whatever order they get the lock. Sorting lets the index stand for the
        // expected number, and opening in rising order keeps late packets from falling behind the
        // replay window.
        std::sort(sealed.begin(), sealed.end(), [&](auto& a, auto& b) { return seq(a) < seq(b); });
        for (size_t i = 0; i < sealed.size(); ++i) {
            // The 8 * 200 = 1600 packets must carry exactly 1 to 1600. A reused number or a
            // skipped one shifts the sequence and fails here.
            ASSERT_EQ(seq(sealed[i]), i + 1);
            EXPECT_EQ(kovtest::open_esp(&gateway, sealed[i]).result, 0) << i;
        }
    }
}

TEST(EspConcurrency, APacketDeliveredTwiceAtOnceIsAcceptedOnce) {
    kovtest::EspSuite s{"aes128", "sha1"};
    kovtest::EspKeys k(s);
    kov_ipsec_sa client, gateway;
    ASSERT_EQ(kovtest::key_sa(&client, s, k), 0);
    ASSERT_EQ(kovtest::key_sa(&gateway, s, k, true), 0);
    std::vector<std::vector<uint8_t>> sealed;
    // Sealed beforehand on one thread, so only the opening is concurrent.
    for (int i = 0; i < 2000; ++i)
        sealed.push_back(kovtest::seal_esp(&client, kovtest::inner_packet(80, false), false));
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // All four threads open the same packets in the same order, which makes them meet on the
        // same sequence number. Of 8000 attempts, 2000 may succeed.
        threads.emplace_back([&] {
            for (const auto& p : sealed)
                if (kovtest::open_esp(&gateway, p).result == 0)
                    accepted.fetch_add(1);
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(accepted.load(), 2000);
}

}  // namespace
