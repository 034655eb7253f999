#pragma once
// Keeps SIGPIPE from ending the process while the calling thread writes to a
// socket whose peer may be gone (OpenSSL's socket writes use write(2)). A
// SIGPIPE raised inside the scope is consumed; one pending before is kept.
#include <csignal>
#include <ctime>
#include <pthread.h>

class KovSigpipeGuard {
public:
    KovSigpipeGuard() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
        sigset_t pending;
        sigpending(&pending);
        pending_before_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~KovSigpipeGuard() {
        if (!pending_before_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, SIGPIPE);
                timespec zero{0, 0};
                sigtimedwait(&set, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    KovSigpipeGuard(const KovSigpipeGuard&) = delete;
    KovSigpipeGuard& operator=(const KovSigpipeGuard&) = delete;

private:
    sigset_t old_;
    bool pending_before_ = false;
};
