#pragma once
// Threads started on a routine and a parameter, each with a manual-reset
// "done" event that is set when the routine returns or the thread exits
// through exit_current_thread. The Thread object is the handle: dropping it
// does not stop or wait for the thread, which then runs on detached.
#include <cstdint>
#include <memory>

#include "kovplatform/event.h"

namespace kovplatform {

using ThreadRoutine = unsigned long (*)(void* parameter);

class Thread {
public:
    // Starts routine(parameter) on a new thread with the default stack size.
    // Throws PlatformError when the thread cannot be started.
    static std::unique_ptr<Thread> start(ThreadRoutine routine, void* parameter);

    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Waits up to timeout_ms (kInfinite: for ever) for the thread to end.
    bool join(int timeout_ms);
    bool finished() const;
    // The routine's result (or exit_current_thread's code) once finished.
    unsigned long exit_code() const;
    // Set once the thread has ended; usable in wait_any / wait_all / poll.
    Event& done_event();
    // The thread's id as the log shows it (the kernel's thread id).
    uint32_t id() const;

    struct State;

private:
    explicit Thread(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// The calling thread's id as the log shows it (the kernel's thread id).
uint32_t current_thread_id();

// Ends the calling thread with the code; local objects are destroyed on the
// way out. A thread started by Thread::start sets its done event.
[[noreturn]] void exit_current_thread(unsigned long code);

}  // namespace kovplatform
