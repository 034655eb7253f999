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

// Joins the thread of *handle_ref and closes its handle (set to null); a
// null reference or handle is left alone. A thread that has not ended within
// bound_ms is logged under its name and waited for on, with a line for each
// further bound, until it ends: no thread outlives what it uses.
void kov_thread_join_and_close(kov_thread_handle* handle_ref, const char* name, int bound_ms);

// A stop's bounded wait for one worker: waits until the monotonic clock
// (kovplatform::monotonic_ms) reaches deadline_ms; true when the thread has
// ended or there is none. The handle stays open.
bool kov_thread_join_until(kov_thread_handle handle, uint64_t deadline_ms);

// The end of a stop's wait for one worker: a thread still running is logged
// with still_running_text (null: no line) and waited for without a bound.
void kov_thread_wait_out(kov_thread_handle handle, const char* still_running_text);

// Closes the handle held in *handle_ref (set to null), logging close_text
// (null: no line) at debug level when there is one.
void kov_thread_close_logged(kov_thread_handle* handle_ref, const char* close_text);

// Ends the calling thread with exit code 0; its local objects are destroyed.
[[noreturn]] void kov_thread_exit();

// The calling thread's id as the log shows it.
uint32_t kov_thread_id();
