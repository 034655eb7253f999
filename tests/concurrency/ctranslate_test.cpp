/*
 * Sends short texts through enc_safe and dec_safe of one CTranslate from four threads at once, 300
 * round trips each, and counts the trips that fail or return a different text.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "CTranslate.h"
#include "kovplatform/state_dir.h"
#include "test_support.h"
#include "scoped_state_dir.h"

namespace {

// One object shared by threads: every call holds the object's lock, so each
// thread's texts round-trip unharmed.
TEST(TranslateShared, ThreadsShareOneObject) {
    kovtest::ScopedStateDir dir;
    CTranslate shared;
    std::vector<std::thread> threads;
    // One counter per thread, so no lock is needed; they are read only after the joins.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                std::string plain = "thread " + std::to_string(t) + " message " + std::to_string(i);
                unsigned char cipher[128], back[128];
                // Capacity going in, bytes written coming out, hence set back to 128 for each
                // trip. The longest text, "thread 3 message 299", has 20 bytes.
                int cipher_length = sizeof cipher, back_length = sizeof back;
                if (shared.enc_safe(reinterpret_cast<const unsigned char*>(plain.data()),
                                    static_cast<int>(plain.size()), cipher, &cipher_length) != 0 ||
                    shared.dec_safe(cipher, cipher_length, back, &back_length) != 0 ||
                    std::string(reinterpret_cast<char*>(back), back_length) != plain)
                    ++failures[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
