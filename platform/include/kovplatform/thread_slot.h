#pragma once
// A small number for each living thread, for per-thread state kept in
// arrays (reader marks of a lock, caches of a buffer pool): each thread owns
// its entry, so hot paths write only their own cache line.
//
// Numbers below kThreadSlots are handed out on first use and taken back when
// the thread ends, so a later thread may reuse one; threads beyond that
// number all get kThreadSlots and must use a shared, synchronised path.
#include <cstddef>

namespace kovplatform {

inline constexpr size_t kThreadSlots = 128;

namespace detail {
// kThreadSlots + 1 until the thread has asked once.
inline constexpr size_t kNoThreadSlot = kThreadSlots + 1;
extern thread_local constinit size_t t_thread_slot __attribute__((tls_model("initial-exec")));
size_t assign_thread_slot();
}  // namespace detail

// The calling thread's number: below kThreadSlots, or kThreadSlots when every
// number is taken.
inline size_t thread_slot() {
    size_t slot = detail::t_thread_slot;
    if (slot != detail::kNoThreadSlot) [[likely]]
        return slot;
    return detail::assign_thread_slot();
}

}  // namespace kovplatform
