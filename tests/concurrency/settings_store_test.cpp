/*
 * Four threads each write 25 settings into the one container KovQvS and read each back at once;
 * after the joins the main thread reads all 100 again, which finds any value that another thread's
 * write dropped.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kovplatform/settings_store.h"
#include "kovplatform/state_dir.h"
#include "test_support.h"
#include "scoped_state_dir.h"

using namespace kovplatform;

namespace {

// Threads writing and reading one container: every value written is there at
// the end and no read ever sees a damaged file.
TEST(SettingsStoreThreads, ConcurrentWritersLoseNothing) {
    kovtest::ScopedStateDir dir;
    constexpr int kThreads = 4, kWrites = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kWrites; ++i) {
                // The thread number keeps the names apart, as in t2-7, so no thread overwrites
                // another's setting and a missing or different value can only mean a lost or
                // damaged write.
                std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
                write_setting_string("KovQvS", name, name);
                std::string out;
                EXPECT_EQ(read_setting_string("KovQvS", name, out), SettingStatus::Ok);
                EXPECT_EQ(out, name);
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kWrites; ++i) {
            std::string name = "t" + std::to_string(t) + "-" + std::to_string(i), out;
            EXPECT_EQ(read_setting_string("KovQvS", name, out), SettingStatus::Ok) << name;
        }
}

}  // namespace
