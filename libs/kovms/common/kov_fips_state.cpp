/*
 * One atomic flag; a reader that sees it set also sees the setter's earlier writes.
 */
#include "kov_fips_state.h"

#include <atomic>

namespace {
std::atomic<bool> g_fips_cc_mode{false};
}

bool kov_fips_cc_mode() { return g_fips_cc_mode.load(std::memory_order_acquire); }

void kov_set_fips_cc_mode(bool on) { g_fips_cc_mode.store(on, std::memory_order_release); }
