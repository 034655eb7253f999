/*
 * Forks and execs a child, then reads its output, signals it and reaps it through one object that
 * holds the pid, the pipe's read end and the last exit status. All the starts go through launch,
 * which ends the previous child first. Whichever method reaps the child stores its status and sets
 * the pid to -1, so later calls neither signal nor wait for a stale pid. The two run functions at
 * the end do a whole start-to-exit cycle.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace kovtest {

namespace {

int open_output(const ChildProcess::Output& output) {
    if (output.kind == ChildProcess::Output::Inherit)
        return -1;
    if (output.kind == ChildProcess::Output::File)
        return open(output.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (output.append ? O_APPEND : O_TRUNC),
                    0600);
    return open("/dev/null", O_WRONLY | O_CLOEXEC);
}

// Exit code 3 gives 3; death by SIGKILL gives -1.
int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

bool ChildProcess::launch(const std::vector<std::string>& arguments, const Options& options, const char* terminal) {
    stop();
    if (arguments.empty())
        return false;
    // The pointers borrow the strings in arguments. The array is built before the fork because
    // push_back may allocate.
    std::vector<char*> argv;
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    if (options.out.kind == Output::Pipe && pipe2(pipe_fds, O_CLOEXEC) != 0)
        return false;
    // Everything the child needs is opened before the fork: between fork and
    // exec only async-signal-safe calls are made.
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = options.out.kind == Output::Pipe ? pipe_fds[1] : open_output(options.out);
    // Opening the same path twice would give two file offsets, and without append the streams
    // would overwrite each other.
    bool shared = options.err.kind == Output::File && options.out.kind == Output::File &&
                  options.err.path == options.out.path;
    int err = shared ? out : open_output(options.err);
    // The child starts as a shell would start it: every signal at its
    // default and none blocked, whatever the test program (or what started
    // it, e.g. a script that ignores SIGINT in the background) set up; an
    // ignored signal would otherwise stay ignored across the exec, and the
    // test's signal would not reach the child. Every signal is blocked over
    // the fork, so that one sent before the child has put them back waits
    // for it instead of being ignored.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pid_ = fork();
    if (pid_ == 0) {
        for (int number = 1; number < NSIG; ++number)
            if (number != SIGKILL && number != SIGSTOP)
                signal(number, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (terminal) {
            // Only a session leader can take a controlling terminal, so setsid comes before
            // TIOCSCTTY.
            setsid();
            const int own = open(terminal, O_RDWR);
            if (own < 0 || ioctl(own, TIOCSCTTY, 0) != 0)
                _exit(126);
            in = out = err = own;
        }
        // dup2 clears close-on-exec on the copy, so the stream survives the exec; -1 leaves the
        // inherited stream in place.
        if (in >= 0)
            dup2(in, 0);
        if (out >= 0)
            dup2(out, 1);
        if (err >= 0)
            dup2(err, 2);
        if (!options.work_dir.empty() && chdir(options.work_dir.c_str()) != 0)
            _exit(126);
        execvp(argv[0], argv.data());
        // Reached only when exec fails: start has still returned true, and wait gives 127. _exit
        // skips the exit handlers and stdio buffers copied from the test.
        _exit(127);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // The parent must drop its write end of the pipe, or reading would never see the end of
    // output. A shared descriptor is closed once.
    for (int fd : {in, out, shared ? -1 : err})
        if (fd >= 0)
            close(fd);
    if (pipe_fds[0] >= 0) {
        if (pid_ > 0)
            out_ = pipe_fds[0];
        else
            close(pipe_fds[0]);
    }
    return pid_ > 0;
}

bool ChildProcess::read_line(std::string& line, std::chrono::milliseconds deadline) {
    line.clear();
    if (out_ < 0)
        return false;
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        pollfd entry{out_, POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop check the deadline while the child is silent.
        if (poll(&entry, 1, 100) <= 0)
            continue;
        char c;
        // Reading single bytes leaves everything after the newline for the next call. A last line
        // without a newline returns false, its text in line.
        if (read(out_, &c, 1) != 1)
            return false;
        if (c == '\n')
            return true;
        line += c;
    }
    return false;
}

std::string ChildProcess::read_all() {
    std::string text;
    if (out_ < 0)
        return text;
    char chunk[4096];
    // Blocks until every holder of the write end has closed it, a grandchild included.
    for (ssize_t n; (n = read(out_, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    return text;
}

bool ChildProcess::running() {
    if (pid_ <= 0)
        return false;
    int status = 0;
    // 0 means the child still runs; otherwise this call has reaped it, and a later wait returns
    // the status stored here.
    if (waitpid(pid_, &status, WNOHANG) == 0)
        return true;
    status_ = exit_status(status);
    pid_ = -1;
    return false;
}

bool ChildProcess::send_signal(int number) {
    return running() && kill(pid_, number) == 0;
}

int ChildProcess::wait() {
    if (pid_ > 0) {
        int status = 0;
        status_ = waitpid(pid_, &status, 0) == pid_ ? exit_status(status) : -1;
        pid_ = -1;
    }
    close_pipe();
    return status_;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        auto end = std::chrono::steady_clock::now() + grace;
        // running reaps a child that ends in time, which makes kill_now below do nothing.
        while (running() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        kill_now();
    }
    close_pipe();
}

void ChildProcess::kill_now() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        wait();
    }
}

void ChildProcess::close_pipe() {
    if (out_ >= 0) {
        close(out_);
        out_ = -1;
    }
}

int run_args(const std::vector<std::string>& arguments, std::string* out) {
    ChildProcess child;
    if (!child.start(arguments,
                     ChildProcess::Options{ChildProcess::Output::pipe(), ChildProcess::Output::inherit(), ""}))
        return -1;
    // Read before waiting: a child blocked on a full pipe would never exit.
    std::string text = child.read_all();
    if (out)
        out->append(text);
    return child.wait();
}

int run_program(const std::vector<std::string>& arguments, const std::string& output_file) {
    ChildProcess child;
    // One append output for both streams makes launch share a single descriptor.
    ChildProcess::Output output =
        output_file.empty() ? ChildProcess::Output::null() : ChildProcess::Output::file(output_file, true);
    if (!child.start(arguments, ChildProcess::Options{output, output, ""}))
        return -1;
    return child.wait();
}

}  // namespace kovtest
