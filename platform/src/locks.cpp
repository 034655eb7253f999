#include "kovplatform/locks.h"

#include <atomic>

namespace kovplatform {

size_t ReadWriteLock::stripe_index() {
    // Threads take stripes in turn, so a few busy threads land on distinct
    // stripes.
    static std::atomic<size_t> next{0};
    thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return index;
}

}  // namespace kovplatform
