// The main of every test program: each process gets a fresh state
// directory of its own (removed at the end), and the network guard is armed
// before the first test.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "kovplatform/pac_script.h"
#include "network_guard.h"
#include "test_support.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Scratch folders go into the build tree (<tests>/tmp, or
    // KOV_TEST_TMP_DIR), never into the shared temporary folder; the children
    // the tests start inherit it as TMPDIR.
    std::string scratch;
    if (const char* chosen = std::getenv("KOV_TEST_TMP_DIR"); chosen && *chosen)
        scratch = chosen;
    else
        scratch = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tmp").string();
    std::error_code ec;
    std::filesystem::create_directories(scratch, ec);
    setenv("TMPDIR", scratch.c_str(), 1);
    // Nothing the client writes reaches a default state directory, and no two
    // test processes share one.
    auto state = std::make_unique<kovtest::TempDir>();
    setenv("TIRNEL_STATE_DIR", state->path().c_str(), 1);
    // The test programs are not beside the module: proxy scripts go to the
    // evaluator in the build tree's program folder.
    kovplatform::set_pac_evaluator_program(kovtest::output_dir() + "/tirnel-pac-evaluator");
    // The machine's host lock does not reach /run either: the hosts a test starts
    // share the test process's folder for it (given to each on its command
    // line, see start_tun_host).
    auto run = std::make_unique<kovtest::TempDir>();
    setenv("TIRNEL_RUN_DIR", run->path().c_str(), 1);
    kovtest::arm_network_guard();
    int result = RUN_ALL_TESTS();
    auto refusals = kovtest::network_guard_refusals();
    if (!refusals.empty()) {
        fprintf(stderr, "%zu network call(s) refused by the guard\n", refusals.size());
        result = 1;
    }
    return result;
}
