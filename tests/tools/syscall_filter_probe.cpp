// Puts itself under the proxy script evaluator's system call filter (the
// evaluator's own code) and then makes one call, so that the tests see what
// the filter does with it:
//
//   kov_syscall_filter_probe CALL [PATH]
//
// Exit status 0 when the call succeeded, 1 when it failed (its errno number
// on standard output), 2 for a usage error or a filter that could not be
// installed; a call the filter forbids ends the process with SIGSYS.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "syscall_filter.h"

namespace {

// -1 with errno on failure, as the calls themselves.
int open_read(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char byte;
    const ssize_t n = read(fd, &byte, 1);
    close(fd);
    return n < 0 ? -1 : 0;
}

int socket_of(int family, int type) {
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd >= 0)
        close(fd);
    return fd < 0 ? -1 : 0;
}

int start_thread() {
    pthread_t thread;
    const int error = pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return pthread_join(thread, nullptr) == 0 ? 0 : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3)
        return 2;
    // Its output is read by the test; no buffer to flush at the end.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const std::string path = argc == 3 ? argv[2] : "";
    const std::map<std::string, std::function<int()>> calls = {
        {"read-file", [&] { return open_read(path.c_str()); }},
        {"write-file", [&] { return open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); }},
        {"truncate-file", [&] { return open(path.c_str(), O_RDONLY | O_TRUNC | O_CLOEXEC); }},
        {"remove-file", [&] { return unlink(path.c_str()); }},
        {"make-folder", [&] { return mkdir(path.c_str(), 0700); }},
        {"exec", [&] {
             char* const arguments[] = {const_cast<char*>(path.c_str()), nullptr};
             return execv(path.c_str(), arguments);
         }},
        {"fork", [] {
             const pid_t child = fork();
             if (child == 0)
                 _exit(0);
             return child < 0 ? -1 : 0;
         }},
        {"thread", [] { return start_thread(); }},
        {"udp-socket", [] { return socket_of(AF_INET, SOCK_DGRAM); }},
        {"tcp6-socket", [] { return socket_of(AF_INET6, SOCK_STREAM); }},
        {"local-socket", [] { return socket_of(AF_UNIX, SOCK_STREAM); }},
        {"packet-socket", [] { return socket_of(AF_PACKET, SOCK_RAW); }},
        {"signal-parent", [] { return kill(getppid(), 0); }},
        {"raise-limit", [] {
             const rlimit value{1, 1};
             return setrlimit(RLIMIT_CORE, &value);
         }},
        {"trace", [] { return static_cast<int>(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)); }},
    };
    const auto call = calls.find(argv[1]);
    if (call == calls.end())
        return 2;
    std::string why;
    if (!pac_evaluator::install_syscall_filter(why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 2;
    }
    // _exit: a sanitizer's exit-time checks would make calls of their own.
    if (call->second() < 0) {
        std::printf("%d\n", errno);
        _exit(1);
    }
    _exit(0);
}
