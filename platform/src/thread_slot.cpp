#include "kovplatform/thread_slot.h"

#include <mutex>
#include <vector>

namespace kovplatform {
namespace detail {

thread_local constinit size_t t_thread_slot __attribute__((tls_model("initial-exec"))) = kNoThreadSlot;

namespace {

struct SlotRegistry {
    std::mutex lock;
    std::vector<size_t> free;  // numbers given back, reused first
    size_t next = 0;
};

SlotRegistry& registry() {
    static SlotRegistry* instance = new SlotRegistry();  // lives past every thread's exit
    return *instance;
}

// Gives the thread's number back when the thread ends.
struct SlotReturn {
    size_t slot = kNoThreadSlot;
    ~SlotReturn() {
        if (slot >= kThreadSlots)
            return;
        SlotRegistry& r = registry();
        std::lock_guard guard(r.lock);
        r.free.push_back(slot);
        t_thread_slot = kThreadSlots;  // anything the thread still does goes the shared way
    }
};

thread_local SlotReturn t_slot_return;

}  // namespace

size_t assign_thread_slot() {
    size_t slot = kThreadSlots;
    {
        SlotRegistry& r = registry();
        std::lock_guard guard(r.lock);
        if (!r.free.empty()) {
            slot = r.free.back();
            r.free.pop_back();
        } else if (r.next < kThreadSlots) {
            slot = r.next++;
        }
    }
    t_slot_return.slot = slot;
    t_thread_slot = slot;
    return slot;
}

}  // namespace detail
}  // namespace kovplatform
