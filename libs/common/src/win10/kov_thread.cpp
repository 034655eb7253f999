#include "kov_thread.h"

#include <memory>
#include <new>
#include <vector>

#include "kov_log.h"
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
    std::vector<kovplatform::Event*> done;
    for (unsigned i = 0; handle_refs && i < count; ++i)
        if (handle_refs[i] && *handle_refs[i])
            done.push_back(&(*handle_refs[i])->done_event());
    if (done.empty())
        return 0;
    if (kovplatform::wait_all(done.data(), done.size(), timeout_ms))
        return 0;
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

void kov_thread_exit() {
    kovplatform::exit_current_thread(0);
}

uint32_t kov_thread_id() {
    return kovplatform::current_thread_id();
}
