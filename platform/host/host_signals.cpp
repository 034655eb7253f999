/*
 * Turns signals into bytes on two non-blocking pipes, so the handlers do almost nothing and
 * ordinary code reacts later by reading. install_host_signals makes the pipes first and then sets
 * the handlers; the take functions empty the pipes. The terminal part shares one saved copy of the
 * settings between normal exits and the crash handler, which is why restore_terminal keeps to
 * calls allowed inside a handler.
 */
#include "host_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

int g_stop_pipe[2] = {-1, -1};
int g_status_pipe[2] = {-1, -1};

// The terminal to put back: its descriptor once its settings are kept.
std::atomic<int> g_terminal_fd{-1};
// Filled before g_terminal_fd is stored, so a handler that sees a descriptor there also finds
// complete settings.
termios g_terminal_settings{};

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGVTALRM,
                                SIGPROF, SIGXCPU, SIGXFSZ, SIGPWR};
constexpr int kIgnoredSignals[] = {SIGPIPE, SIGUSR2};
constexpr int kCrashSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

void write_byte(int fd, int signal_number) {
    // A handler can run between a failed call and its errno check in the interrupted code, so
    // errno must come out unchanged. On a full pipe the write fails at once and the byte is
    // dropped.
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signal_number);
    ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
    errno = saved;
}

extern "C" void on_stop_signal(int signal_number) {
    write_byte(g_stop_pipe[1], signal_number);
}

extern "C" void on_status_signal(int signal_number) {
    write_byte(g_status_pipe[1], signal_number);
}

// The handler is reset before it runs (SA_RESETHAND): raising the signal
// again ends the process as it would have ended without the handler.
extern "C" void on_crash_signal(int signal_number) {
    restore_terminal();
    // SA_NODEFER leaves the signal unblocked in its own handler, so this raise takes effect at
    // once.
    raise(signal_number);
}

bool handle(int signal_number, void (*handler)(int), int flags) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    return sigaction(signal_number, &action, nullptr) == 0;
}

}  // namespace

bool install_host_signals() {
    // Pipes left by an earlier call are kept, so descriptors already handed out stay valid.
    if (g_stop_pipe[0] < 0 && pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    if (g_status_pipe[0] < 0 && pipe2(g_status_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    // SA_RESTART: the threads of the plug-in see no EINTR because of them.
    for (int signal_number : kStopSignals)
        if (!handle(signal_number, on_stop_signal, SA_RESTART))
            return false;
    if (!handle(SIGUSR1, on_status_signal, SA_RESTART))
        return false;
    for (int signal_number : kIgnoredSignals)
        if (!handle(signal_number, SIG_IGN, 0))
            return false;
    for (int signal_number : kCrashSignals) {
        struct sigaction current = {};
        if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            handle(signal_number, on_crash_signal, SA_RESETHAND | SA_NODEFER);
    }
    return true;
}

int stop_signal_fd() {
    return g_stop_pipe[0];
}

int status_signal_fd() {
    return g_status_pipe[0];
}

std::optional<int> take_stop_signal() {
    unsigned char byte = 0;
    // Takes one byte per call, so a second Ctrl-C stays queued for the next call; an empty pipe
    // fails the read without waiting.
    if (read(g_stop_pipe[0], &byte, 1) == 1)
        return static_cast<int>(byte);
    return std::nullopt;
}

bool take_status_request() {
    unsigned char bytes[64];
    bool any = false;
    // Several requests waiting together merge into one true, and so into one answer.
    while (read(g_status_pipe[0], bytes, sizeof bytes) > 0)
        any = true;
    return any;
}

std::string signal_reason(int signal_number) {
    switch (signal_number) {
    case SIGINT:
        return "Ctrl-C (SIGINT)";
    case SIGHUP:
        return "SIGHUP (the terminal was closed)";
    case SIGQUIT:
        return "SIGQUIT";
    case SIGTERM:
        return "SIGTERM";
    default: {
        // The name comes without its prefix: SIGALRM gives "ALRM". A signal without a name, such
        // as a real-time one, gives null and is shown by number.
        const char* name = sigabbrev_np(signal_number);
        return name ? std::string("SIG") + name : "signal " + std::to_string(signal_number);
    }
    }
}

void remember_terminal(int fd) {
    // The first terminal remembered wins; a later call cannot overwrite its settings with changed
    // ones.
    if (g_terminal_fd.load() >= 0 || !isatty(fd) || tcgetattr(fd, &g_terminal_settings) != 0)
        return;
    g_terminal_fd.store(fd);
}

void restore_terminal() {
    int fd = g_terminal_fd.load();
    termios current{};
    if (fd < 0 || tcgetattr(fd, &current) != 0)
        return;
    const termios& kept = g_terminal_settings;
    if (current.c_iflag == kept.c_iflag && current.c_oflag == kept.c_oflag && current.c_cflag == kept.c_cflag &&
        current.c_lflag == kept.c_lflag)
        return;
    // A host in a background process group may still put its terminal back.
    sigset_t ttou, saved;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    // Setting a terminal from the background raises SIGTTOU, which by default stops the process;
    // while it is blocked, the call goes through.
    pthread_sigmask(SIG_BLOCK, &ttou, &saved);
    tcsetattr(fd, TCSANOW, &kept);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}
