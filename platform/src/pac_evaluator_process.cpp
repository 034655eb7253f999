/*
 * Finds the evaluator program, starts it as a child process and turns its answer or its end into a
 * PacEvaluation. A run checks the program, makes a socket pair, spawns the child on one end and
 * drives the other end with a poll loop that sends the input and collects the answer. The child is
 * then killed and reaped before the outcome is judged, so the exit status is at hand when the
 * stream simply ended. Every refusal or error becomes a line of text in the result's failure. The
 * only state shared between calls is the configured program path, kept under a mutex.
 */
#include "pac_evaluator_process.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>

#include "pac_evaluator_protocol.h"
#include "pac_evaluator_trust.h"
#include "unique_fd.h"

namespace kovplatform::detail {
namespace {

using namespace pac_evaluator;

// Held for each read and write of g_program, since one thread may set the path while another
// starts an evaluation.
std::mutex g_program_lock;
std::string g_program;  // set_pac_evaluator_program's path

// "/opt/app/lib.so" gives "/opt/app"; a text without a slash gives an empty folder, which
// find_pac_evaluator skips.
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool is_program(const std::string& path) {
    struct stat info {};
    // The regular file test is needed beside access, because a folder with its execute bit set
    // would pass X_OK too.
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The module (or program) this code was linked into, as a full path.
std::string own_module() {
    Dl_info info{};
    // dladdr maps the address of a function linked in here to the file that holds it. A name
    // without a slash may be just the command as typed, which realpath would wrongly take relative
    // to the current folder, so it counts as unknown.
    if (dladdr(reinterpret_cast<void*>(&find_pac_evaluator), &info) == 0 || !info.dli_fname ||
        !std::strchr(info.dli_fname, '/'))
        return {};
    char resolved[PATH_MAX];
    return realpath(info.dli_fname, resolved) ? std::string(resolved) : std::string();
}

std::string running_program() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink writes no terminating NUL, so the text is built from the returned length.
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// The spawn's attributes and file actions, destroyed at scope end.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawnattr_init(&attributes_);
        posix_spawn_file_actions_init(&actions_);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Standard input and output on the socket, standard error on /dev/null,
    // everything else closed; every signal's handler the default, none
    // blocked; a new session (and so a process group of its own, away from
    // the terminal's signals).
    bool prepare(int socket) {
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        // The file actions run in the child in the order they are added: the socket must be
        // duplicated onto 0 and 1 before everything from 3 up is closed, the original socket
        // descriptor included. Ignored signals and the signal mask would otherwise pass through
        // exec to the evaluator. The attributes set here take effect only through the flags set
        // last.
        return posix_spawn_file_actions_adddup2(&actions_, socket, 0) == 0 &&
               posix_spawn_file_actions_adddup2(&actions_, socket, 1) == 0 &&
               posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) == 0 &&
               posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0 &&
               posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
               posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
               posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                          POSIX_SPAWN_SETSID) == 0;
    }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
    posix_spawn_file_actions_t actions_;
};

// The evaluator's process: killed (if it still runs) and reaped at scope
// end at the latest.
class EvaluatorProcess {
public:
    explicit EvaluatorProcess(pid_t pid) : pid_(pid) {}
    ~EvaluatorProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait_status();
        }
    }
    EvaluatorProcess(const EvaluatorProcess&) = delete;
    EvaluatorProcess& operator=(const EvaluatorProcess&) = delete;

    // Kills it and waits for its end; its wait status. A process that
    // already closed its end of the socket is exiting: the signal leaves its
    // exit status as it is.
    int finish() {
        kill(pid_, SIGKILL);
        const int status = wait_status();
        // Keeps the destructor from signalling this process id again: once reaped, the system may
        // give it to an unrelated process.
        pid_ = -1;
        return status;
    }

private:
    int wait_status() {
        int status = 0;
        // A signal handled by the host program can interrupt the wait, which is then repeated; any
        // other error is reported as -1.
        while (waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR)
                return -1;
        }
        return status;
    }
    pid_t pid_;
};

// Turns a wait status into the text for the caller. The -1 of a failed wait is sorted out first,
// because it is no real status and the macros would misread it. An exit status of 5, for example,
// gives "the script does not parse".
std::string failure_of_status(int status) {
    if (status == -1)
        return "the evaluator's end could not be learned";
    if (WIFSIGNALED(status)) {
        const int signal_number = WTERMSIG(status);
        if (signal_number == SIGXCPU)
            return "the evaluator reached its CPU time limit";
        if (signal_number == SIGKILL)
            return "the evaluator was killed";
        if (signal_number == SIGSYS)
            return "the evaluator was ended by its system call filter (the script engine made a call "
                   "it is not allowed)";
        return "the evaluator crashed (signal " + std::to_string(signal_number) + ")";
    }
    switch (WEXITSTATUS(status)) {
    case kBadInput: return "the evaluator refused its input";
    case kNotConfined: return "the evaluator could not confine itself (limits, change of user or system call filter)";
    case kParentGone: return "the evaluator found its parent gone";
    case kNoParse: return "the script does not parse";
    case kNoAnswer: return "FindProxyForURL gave no answer (missing, threw or returned nothing)";
    case kAnswerTooLarge: return "the answer is larger than " + std::to_string(kMaxAnswerBytes) + " bytes";
    default: return "the evaluator ended with status " + std::to_string(WEXITSTATUS(status));
    }
}

enum class Exchange { Ended, TimedOut, Cancelled, TooLarge, Failed };

// Sends the input (then ends the sending side) and reads the answer until
// the evaluator closes its end.
Exchange exchange(int socket, const std::string& input, std::string& answer, const PacEvaluationOptions& options) {
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    size_t sent = 0;
    bool sending = true;
    for (;;) {
        // Rounded up, so that a remaining 0.4 ms becomes a 1 ms wait and not an early time-out.
        // The deadline is on the steady clock, which changes to the system time do not move.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return Exchange::TimedOut;
        // POLLOUT is asked for only while input remains; an idle socket is nearly always writable,
        // and poll would return at once on every pass.
        pollfd probes[2] = {{socket, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0},
                            {options.cancel_fd, POLLIN, 0}};
        // The cap keeps a long time-out within poll's int argument. With 90000 ms left the loop
        // waits up to 60000 ms, finds nothing ready, and waits again for the rest.
        const int ready = poll(probes, options.cancel_fd >= 0 ? 2 : 1,
                               static_cast<int>(std::min<int64_t>(left.count(), 60000)));
        if (ready < 0 && errno != EINTR)
            return Exchange::Failed;
        if (ready <= 0)
            continue;
        if (options.cancel_fd >= 0 && (probes[1].revents & (POLLIN | POLLHUP | POLLERR)))
            return Exchange::Cancelled;
        if (sending && (probes[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // MSG_NOSIGNAL turns a closed peer into an error return where SIGPIPE could end the
            // whole host process. MSG_DONTWAIT keeps a full socket buffer from holding up the
            // deadline and cancel checks.
            const ssize_t n = send(socket, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                sending = false;  // it stopped reading; its status tells why
            if (sending && sent == input.size()) {
                // The evaluator reads the script up to the end of the input, so it would keep
                // waiting without this. Only the sending side ends; the answer can still arrive.
                shutdown(socket, SHUT_WR);
                sending = false;
            }
        }
        if (probes[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char chunk[1024];
            const ssize_t n = recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
            // A broken connection counts as an end like an orderly close: the exit status decides
            // what it meant.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return Exchange::Ended;
            if (n > 0) {
                // Compared before appending, so answer never exceeds kMaxAnswerBytes and the
                // subtraction cannot wrap. With 4000 bytes held, 96 more fit and 97 are refused.
                if (static_cast<size_t>(n) > kMaxAnswerBytes - answer.size())
                    return Exchange::TooLarge;
                answer.append(chunk, static_cast<size_t>(n));
            }
        }
    }
}

}  // namespace

// A configured path is the sole candidate, with no fall back to the folders when it is unusable.
// Otherwise the folder of this module is tried before that of the running program. When neither
// holds it, *searched reads like "/opt/lib and /usr/bin".
std::string find_pac_evaluator(std::string* searched) {
    {
        std::lock_guard guard(g_program_lock);
        if (!g_program.empty()) {
            if (searched)
                *searched = g_program;
            return is_program(g_program) ? g_program : std::string();
        }
    }
    std::string folders;
    for (const std::string& holder : {own_module(), running_program()}) {
        const std::string folder = folder_of(holder);
        if (folder.empty())
            continue;
        const std::string program = folder + "/" + kProgramName;
        if (is_program(program))
            return program;
        folders += (folders.empty() ? "" : " and ") + folder;
    }
    if (searched)
        *searched = folders.empty() ? std::string("nowhere") : folders;
    return {};
}

PacEvaluation run_pac_evaluator(const std::string& found, const std::string& input,
                                const PacEvaluationOptions& options) {
    PacEvaluation result;
    // The very file that was examined is the one started.
    std::string program;
    result.failure = check_pac_evaluator_trust(found, &program);
    if (!result.failure.empty())
        return result;
    int ends[2];
    // Close-on-exec keeps both ends out of programs that other threads start meanwhile; the
    // duplicates made on 0 and 1 in the child do not carry the flag.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        result.failure = std::string("no socket for the evaluator: ") + std::strerror(errno);
        return result;
    }
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);
    SpawnSetup setup;
    if (!setup.prepare(theirs.get())) {
        result.failure = "the evaluator's start could not be prepared";
        return result;
    }
    const std::string parent = std::to_string(getpid());
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(parent.c_str()), nullptr};
    char* const environment[] = {nullptr};
    pid_t pid = -1;
    // posix_spawn returns its error number and does not report it through errno.
    if (const int error = posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), argv, environment)) {
        result.failure = "the evaluator " + program + " could not be started: " + std::strerror(error);
        return result;
    }
    // From here on each way out of the function, an exception included, reaps the child.
    EvaluatorProcess evaluator(pid);
    // While this process held a copy of the child's end, the stream would never end and each run
    // would last until its time-out.
    theirs.close();
    std::string answer;
    const Exchange outcome = exchange(ours.get(), input, answer, options);
    // Saved at once, because closing the socket and waiting for the child may overwrite errno.
    const int exchange_error = errno;
    ours.close();
    // Done for every outcome, but the status is used only after Ended; in the other cases the kill
    // itself may have caused it.
    const int status = evaluator.finish();
    switch (outcome) {
    case Exchange::TimedOut:
        result.failure = "no answer within " + std::to_string(options.timeout.count()) + " ms; the evaluation was ended";
        return result;
    case Exchange::Cancelled:
        result.failure = "the evaluation was cancelled";
        result.cancelled = true;
        return result;
    case Exchange::TooLarge:
        result.failure = "the answer is larger than " + std::to_string(kMaxAnswerBytes) + " bytes";
        return result;
    case Exchange::Failed:
        result.failure = std::string("waiting for the evaluator failed: ") + std::strerror(exchange_error);
        return result;
    case Exchange::Ended:
        break;
    }
    // An answer counts only with a normal exit and status kAnswered, so text written before a
    // crash is dropped.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != kAnswered)
        result.failure = failure_of_status(status);
    else if (answer.empty())
        result.failure = "the answer is empty";
    else
        result.answer = std::move(answer);
    return result;
}

}  // namespace kovplatform::detail

namespace kovplatform {

// An empty path brings back the search in the folders. A run already under way keeps the path it
// was given.
void set_pac_evaluator_program(const std::string& path) {
    std::lock_guard guard(detail::g_program_lock);
    detail::g_program = path;
}

}  // namespace kovplatform
