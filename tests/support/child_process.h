#pragma once
// The one way tests start other programs (test peers, openssl, tinyproxy,
// the host): fork and exec with the child's standard streams sent where the
// test says, stopped and reaped by the destructor.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kovtest {

class ChildProcess {
public:
    // Where a standard stream of the child goes.
    struct Output {
        enum Kind { Null, Pipe, File, Inherit } kind = Null;
        std::string path;  // File: written from the start (append when append is set)
        bool append = false;
        static Output null() { return {}; }
        static Output pipe() { return {Pipe, "", false}; }
        static Output file(const std::string& path, bool append = false) { return {File, path, append}; }
        static Output inherit() { return {Inherit, "", false}; }
    };
    struct Options {
        Output out = Output::null();
        Output err = Output::null();  // File with the same path as out: one shared file
        std::string work_dir;         // empty: the test's own
    };

    ChildProcess() = default;
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the program (looked up in PATH) with its arguments; standard
    // input reads /dev/null. False when it could not be started.
    bool start(const std::vector<std::string>& arguments, const Options& options) {
        return launch(arguments, options, nullptr);
    }
    // Starts the program in a session of its own with the terminal (its
    // path) as its controlling terminal and all three standard streams.
    bool start_on_terminal(const std::vector<std::string>& arguments, const std::string& terminal) {
        return launch(arguments, Options{}, terminal.c_str());
    }
    // Standard output on a pipe (read_line), standard error dropped.
    bool start(const std::vector<std::string>& arguments, const std::string& work_dir = "") {
        return start(arguments, Options{Output::pipe(), Output::null(), work_dir});
    }

    // The next line of the child's piped standard output, without its
    // newline; false at the end of its output or when the deadline (a safety
    // net only) passes first.
    bool read_line(std::string& line, std::chrono::milliseconds deadline = std::chrono::seconds(60));
    // Everything left on the pipe, up to the end of the child's output.
    std::string read_all();

    pid_t pid() const { return pid_; }
    bool running();
    // Sends the signal to the child while it runs; false, and no signal,
    // once it has ended. Tests signal their children only this way: kill()
    // with the pid of a child already reaped (-1) signals every process the
    // test may signal.
    bool send_signal(int number);
    // Waits for the child's end; its exit status, or -1 when it did not exit
    // normally (a signal).
    int wait();
    // SIGTERM, then SIGKILL when it has not ended within the grace period;
    // always reaps the child.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
    // SIGKILL at once and reap.
    void kill_now();

private:
    bool launch(const std::vector<std::string>& arguments, const Options& options, const char* terminal);
    void close_pipe();

    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
};

// Runs a program to its end (no shell); its exit status, -1 when it could not
// run or did not exit normally. Its standard output goes to *out when out is
// not null.
int run_args(const std::vector<std::string>& arguments, std::string* out = nullptr);

// Runs a program to its end with standard output and error appended to a
// file (dropped when no file is named); its exit status as above.
int run_program(const std::vector<std::string>& arguments, const std::string& output_file = "");

}  // namespace kovtest
