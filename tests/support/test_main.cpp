// The main of every test program: each process gets a fresh state
// directory of its own (removed at the end), and the network guard is armed
// before the first test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "network_guard.h"
#include "test_support.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // ctest points TMPDIR into the build tree; it may not exist yet.
    if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp) {
        std::error_code ec;
        std::filesystem::create_directories(tmp, ec);
    }
    // Nothing the client writes reaches a default state directory, and no two
    // test processes share one.
    auto state = std::make_unique<kovtest::TempDir>();
    setenv("TIRNEL_STATE_DIR", state->path().c_str(), 1);
    kovtest::arm_network_guard();
    int result = RUN_ALL_TESTS();
    auto refusals = kovtest::network_guard_refusals();
    if (!refusals.empty()) {
        fprintf(stderr, "%zu network call(s) refused by the guard\n", refusals.size());
        result = 1;
    }
    return result;
}
