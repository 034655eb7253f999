// Linked into every benchmark: the program runs with a state directory of
// its own, made before main and removed at exit, so that nothing it logs or
// stores reaches the default state directory.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

class BenchStateDir {
public:
    BenchStateDir() : owner_(getpid()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "kovbench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            abort();
        path_ = pattern;
        // Read when the state directory is first looked up; no other
        // object of the program is touched before main.
        setenv("TIRNEL_STATE_DIR", path_.c_str(), 1);
    }
    ~BenchStateDir() {
        if (getpid() != owner_)
            return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

private:
    pid_t owner_;
    std::string path_;
};

const BenchStateDir state_dir;

}  // namespace
