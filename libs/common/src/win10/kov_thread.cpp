/*
 * Wraps the platform's thread object for callers that hold raw handles. Creation passes ownership
 * of the object to the caller, the join functions wait on it without freeing it, and
 * kov_thread_close deletes it. A handle must therefore not be used by another thread once it is
 * closed.
 */
#include "kov_thread.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "kov_log.h"
#include "kovplatform/clock.h"
#include "kovplatform/event.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/thread.h"

int kov_thread_create(kov_thread_handle* out_handle, kov_thread_routine routine, void* parameter) {
    std::unique_ptr<kovplatform::Thread> thread;
    try {
        thread = kovplatform::Thread::start(routine, parameter);
    } catch (const kovplatform::PlatformError&) {
        return -1;
    } catch (const std::bad_alloc&) {
        return -1;
    }
    // Both lines read the object while the unique_ptr still owns it. Without an out_handle nothing
    // is released, and the object is destroyed on return.
    KOV_DEBUG("Thread %u has been created.\n", thread->id());
    KOV_INFO("create thread %p\n", static_cast<void*>(thread.get()));
    if (out_handle)
        *out_handle = thread.release();
    return 0;
}

int kov_thread_join_multiple_within(unsigned count, kov_thread_handle* const* handle_refs,
                                    int timeout_ms) {
    if (count > KOV_THREAD_JOIN_MAX) {
        KOV_ERROR("too many handles %u\n", count);
        count = KOV_THREAD_JOIN_MAX;
    }
    // Collects only the events of real handles, so null entries neither block the wait nor count
    // as running.
    std::vector<kovplatform::Event*> done;
    for (unsigned i = 0; handle_refs && i < count; ++i)
        if (handle_refs[i] && *handle_refs[i])
            done.push_back(&(*handle_refs[i])->done_event());
    if (done.empty())
        return 0;
    if (kovplatform::wait_all(done.data(), done.size(), timeout_ms))
        return 0;
    // The wait reports only that not all events were set, so each one is asked again to get the
    // number still running.
    int running = 0;
    for (kovplatform::Event* event : done)
        running += event->is_set() ? 0 : 1;
    if (running == 0)
        return 0;  // the last one ended right at the bound
    KOV_ERROR("join of %zu threads timed out after %d ms, %d still running\n", done.size(),
              timeout_ms, running);
    return running;
}

int kov_thread_join_multiple(unsigned count, kov_thread_handle* const* handle_refs) {
    return kov_thread_join_multiple_within(count, handle_refs, KOV_THREAD_JOIN_TIMEOUT_MS);
}

void kov_thread_close(kov_thread_handle* handle_ref) {
    if (!handle_ref || !*handle_ref)
        return;
    delete *handle_ref;
    *handle_ref = nullptr;
}

void kov_thread_join_and_close(kov_thread_handle* handle_ref, const char* name, int bound_ms) {
    if (!handle_ref || !*handle_ref)
        return;
    // The bound only paces the log lines. The handle is closed after a join has succeeded, never
    // while the thread runs.
    kov_thread_handle handle = *handle_ref;
    if (!handle->join(bound_ms)) {
        KOV_ERROR("%s thread did not end within %d ms, still waiting for it\n", name, bound_ms);
        while (!handle->join(bound_ms))
            KOV_ERROR("%s thread is still running, still waiting for it\n", name);
        KOV_ERROR("%s thread ended late\n", name);
    }
    kov_thread_close(handle_ref);
}

bool kov_thread_join_until(kov_thread_handle handle, uint64_t deadline_ms) {
    if (!handle)
        return true;
    const uint64_t now = kovplatform::monotonic_ms();
    // The comparison comes first because the unsigned subtraction would wrap once the deadline has
    // passed. With a deadline of 5000 and a clock at 4200 the wait is 800 ms; at 5000 or later it
    // is 0, a mere check. The cap keeps a far deadline within int.
    return handle->join(deadline_ms > now ? static_cast<int>(std::min<uint64_t>(deadline_ms - now, INT32_MAX)) : 0);
}

void kov_thread_wait_out(kov_thread_handle handle, const char* still_running_text) {
    if (!handle || handle->finished())
        return;
    // Passed as an argument and not as the format, so a percent sign in the text is printed as it
    // stands.
    if (still_running_text)
        KOV_ERROR("%s", still_running_text);
    handle->join(kovplatform::kInfinite);
}

void kov_thread_close_logged(kov_thread_handle* handle_ref, const char* close_text) {
    if (!handle_ref || !*handle_ref)
        return;
    if (close_text)
        KOV_DEBUG("%s", close_text);
    kov_thread_close(handle_ref);
}

void kov_thread_exit() {
    kovplatform::exit_current_thread(0);
}

uint32_t kov_thread_id() {
    return kovplatform::current_thread_id();
}
