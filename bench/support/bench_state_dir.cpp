// Linked into every benchmark: the program runs with a state directory of
// its own, made before main, so that nothing it logs or stores reaches the
// default state directory. The folder goes with the program however it ends:
// the benchmark runs in a child process while the original process waits for
// it, removes the folder and ends the way the child ended (an abort, a crash
// or a kill included, which no destructor or exit handler would see).
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

pid_t benchmark_child = -1;

// The waiting process passes a termination request on to the benchmark, and
// cleans up once the benchmark has ended.
void forward_signal(int signal_number) {
    if (benchmark_child > 0)
        kill(benchmark_child, signal_number);
}

[[noreturn]] void end_like(int status) {
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

class BenchStateDir {
public:
    BenchStateDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kovbench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            abort();
        path_ = pattern;
        // Read when the state directory is first looked up; no other
        // object of the program is touched before main.
        setenv("TIRNEL_STATE_DIR", path_.c_str(), 1);
        const pid_t child = fork();
        if (child < 0)
            abort();
        if (child > 0)
            wait_and_remove(child);
        owner_ = getpid();
    }
    ~BenchStateDir() {
        if (getpid() != owner_)
            return;
        remove();
    }

private:
    [[noreturn]] void wait_and_remove(pid_t child) {
        benchmark_child = child;
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            signal(signal_number, forward_signal);
        int status = 0;
        while (waitpid(child, &status, 0) < 0) {
            if (errno != EINTR) {
                remove();
                _exit(1);
            }
        }
        remove();
        end_like(status);
    }
    void remove() const {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

    pid_t owner_ = -1;
    std::string path_;
};

const BenchStateDir state_dir;

}  // namespace
