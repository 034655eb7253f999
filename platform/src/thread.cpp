/*
 * Runs a routine on a detached pthread and lets a Thread object wait for its end through an event,
 * as a detached thread can't be joined. start gives the new thread its own shared_ptr to the
 * State; trampoline publishes the id, runs the routine and stores its result, and DoneSignal sets
 * done on the way out. Since both sides own the State, the Thread may be destroyed while the
 * routine still runs.
 */
#include "kovplatform/thread.h"

#include "kovplatform/platform_error.h"

#include <atomic>
#include <cstring>
#include <future>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kovplatform {

struct Thread::State {
    ThreadRoutine routine = nullptr;
    void* parameter = nullptr;
    std::promise<uint32_t> started;
    uint32_t id = 0;
    unsigned long exit_code = 0;  // written before done is set, read after
    Event done{EventReset::Manual};
};

namespace {

thread_local Thread::State* t_current = nullptr;

// Sets the done event however the thread leaves the trampoline: a normal
// return or the stack unwinding of exit_current_thread.
class DoneSignal {
public:
    explicit DoneSignal(Thread::State& state) : state_(state) {}
    ~DoneSignal() {
        t_current = nullptr;
        state_.done.set();
    }
    DoneSignal(const DoneSignal&) = delete;
    DoneSignal& operator=(const DoneSignal&) = delete;

private:
    Thread::State& state_;
};

void* trampoline(void* raw) {
    // Holds the state for as long as this thread runs.
    std::shared_ptr<Thread::State> state(*static_cast<std::shared_ptr<Thread::State>*>(raw));
    delete static_cast<std::shared_ptr<Thread::State>*>(raw);
    // Written before the promise is fulfilled, so start's wait makes the id visible to the creator
    // without a lock.
    state->id = current_thread_id();
    t_current = state.get();
    state->started.set_value(state->id);
    // Declared after state and so destroyed before it: the event is set while the State is sure to
    // exist.
    DoneSignal signal(*state);
    state->exit_code = state->routine(state->parameter);
    return nullptr;
}

}  // namespace

std::unique_ptr<Thread> Thread::start(ThreadRoutine routine, void* parameter) {
    if (!routine)
        throw PlatformError(kErrorInvalidArg, "no thread routine");
    auto state = std::make_shared<State>();
    state->routine = routine;
    state->parameter = parameter;
    std::future<uint32_t> started = state->started.get_future();

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The new thread deletes this copy. When pthread_create fails there is no such thread, and the
    // error branch deletes it.
    auto* handoff = new std::shared_ptr<State>(state);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, trampoline, handoff);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete handoff;
        throw PlatformError(0x80070000u | static_cast<uint32_t>(rc),
                            std::string("pthread_create: ") + std::strerror(rc));
    }
    started.wait();  // the id is known once start returns
    return std::unique_ptr<Thread>(new Thread(std::move(state)));
}

Thread::Thread(std::shared_ptr<State> state) : state_(std::move(state)) {}
Thread::~Thread() = default;

bool Thread::join(int timeout_ms) {
    return state_->done.wait(timeout_ms);
}

bool Thread::finished() const {
    return state_->done.is_set();
}

unsigned long Thread::exit_code() const {
    // Gives 0 while the thread runs, so a caller that must tell this from a real 0 asks finished
    // first.
    return finished() ? state_->exit_code : 0;
}

Event& Thread::done_event() {
    return state_->done;
}

uint32_t Thread::id() const {
    return state_->id;
}

uint32_t current_thread_id() {
    // Not cached: a forked child's thread has a new id.
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

void exit_current_thread(unsigned long code) {
    // On a thread that start did not make, t_current is null and the code is dropped.
    if (t_current)
        t_current->exit_code = code;
    pthread_exit(nullptr);
}

}  // namespace kovplatform
