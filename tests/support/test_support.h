#pragma once
// Helpers shared by the tests: scoped temporary folders, the test tree's
// folders, waiting for a condition, and small file and command utilities.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace kovtest {

// A fresh, empty directory under the temporary folder ($TMPDIR, which ctest
// points into the build tree), removed with everything in it by the
// destructor, also when the test fails. A forked child that leaves through
// exit() does not remove its parent's folders.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    int owner_;
};

// The tests' source folder (tests/: peers, data), given at run time
// (KOV_TEST_SOURCE_DIR, set by ctest) so that objects do not depend on where
// the checkout is; and the folder of the built module and host (beside the
// test programs' folder, or KOV_TEST_OUTPUT_DIR).
const std::string& source_dir();
const std::string& output_dir();

// Waits until cond() holds; false only when the deadline, a safety net that
// a passing run never reaches, passed first.
template <typename Cond>
bool wait_until(Cond cond, std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs a shell command; its exit status (-1 when it could not run or did
// not exit normally).
int run_command(const std::string& command);

// Runs a shell command; what it wrote to standard output. The exit status
// goes to *status when status is not null (-1 as above).
std::string command_output(const std::string& command, int* status = nullptr);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);

}  // namespace kovtest
