#pragma once
// Thread start, joint wait and handle release for the C-style modules. A
// handle is a pointer to the platform layer's thread object; only the side
// that joins a thread closes its handle.
#include <cstdint>

namespace kovplatform {
class Thread;
}

using kov_thread_handle = kovplatform::Thread*;
using kov_thread_routine = unsigned long (*)(void* parameter);

inline constexpr unsigned KOV_THREAD_JOIN_MAX = 9;           // handles one joint wait takes
inline constexpr int KOV_THREAD_JOIN_TIMEOUT_MS = 10000;     // bound of the joint wait

// Starts routine(parameter) on a new thread. Stores the handle in
// *out_handle when out_handle is not null (otherwise the thread runs
// detached with no handle). 0, or -1 when the thread cannot be started.
int kov_thread_create(kov_thread_handle* out_handle, kov_thread_routine routine, void* parameter);

// Waits until every thread of the count handles has ended or 10000 ms have
// passed. At most 9 handles are waited for (a larger count is logged). The
// handles stay open. Returns 0 when all ended, else the number of threads
// still running (also logged). Null references and null handles count as
// ended.
int kov_thread_join_multiple(unsigned count, kov_thread_handle* const* handle_refs);

// The same with a caller's bound in milliseconds.
int kov_thread_join_multiple_within(unsigned count, kov_thread_handle* const* handle_refs,
                                    int timeout_ms);

// Releases the handle held in *handle_ref and sets it to null; a null
// reference or a null handle is left alone. The thread itself is not stopped.
void kov_thread_close(kov_thread_handle* handle_ref);

// Ends the calling thread with exit code 0; its local objects are destroyed.
[[noreturn]] void kov_thread_exit();

// The calling thread's id as the log shows it.
uint32_t kov_thread_id();
