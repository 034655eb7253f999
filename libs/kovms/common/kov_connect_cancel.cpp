/*
 * Lets one call end a connect that other threads are waiting in. kov_connect_cancel sets a flag
 * and an event and runs the registered hooks; waiting code polls the descriptors of kov_wake_fds
 * or registers a hook, as kov_getaddrinfo_abortable does to give up on a look-up that runs in a
 * thread of its own. The cancelled state holds until kov_connect_cancel_clear. Exemptions and quit
 * events are kept per thread, so their objects must be destroyed on the thread that made them.
 */
#include "kov_connect_cancel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kov_log.h"
#include "kov_tick_count.h"
#include "kov_unanswered_names.h"
#include "kovplatform/printable_text.h"

namespace {

struct CancelState {
    std::mutex lock;  // guards hooks; held while the hooks run
    std::vector<KovConnectCancelHook*> hooks;
    std::atomic<bool> cancelled{false};
    kovplatform::Event event{kovplatform::EventReset::Manual};
};

CancelState& cancel_state() {
    static CancelState instance;
    return instance;
}

// A count, so exemptions can nest; the thread is exempt while it is above zero.
thread_local int tl_exemptions = 0;

// The calling thread's quit events, innermost last.
struct ThreadQuitFds {
    ThreadQuitFds() { fds.fill(-1); }
    std::array<int, kKovThreadQuitEventsMax> fds;
    size_t count = 0;
};
thread_local ThreadQuitFds tl_quit;

bool asked_for() {
    return cancel_state().cancelled.load(std::memory_order_acquire);
}

}  // namespace

bool kov_connect_cancelled() {
    return tl_exemptions == 0 && asked_for();
}

int kov_connect_cancel_fd() {
    // An exempt thread gets no descriptor: the manual-reset event stays signalled after a
    // cancellation and would end each of its polls at once.
    return tl_exemptions == 0 ? cancel_state().event.fd() : -1;
}

KovThreadQuitEvent::KovThreadQuitEvent(kovplatform::Event* event) {
    if (!event)
        return;
    if (tl_quit.count == tl_quit.fds.size()) {
        KOV_ERROR("A thread holds more than %u quit events; one more is not heeded.\n",
                  static_cast<unsigned>(tl_quit.fds.size()));
        return;
    }
    tl_quit.fds[tl_quit.count++] = event->fd();
    added_ = true;
}

KovThreadQuitEvent::~KovThreadQuitEvent() {
    // Takes off the last entry, whichever it is, so these objects must end in the reverse order of
    // their making.
    if (added_)
        tl_quit.fds[--tl_quit.count] = -1;
}

KovWakeFds kov_wake_fds() {
    KovWakeFds fds;
    fds[0] = kov_connect_cancel_fd();
    std::copy(tl_quit.fds.begin(), tl_quit.fds.end(), fds.begin() + 1);
    return fds;
}

KovConnectCancelExemption::KovConnectCancelExemption() {
    ++tl_exemptions;
}

KovConnectCancelExemption::~KovConnectCancelExemption() {
    --tl_exemptions;
}

// Changes the time only for an exempt thread after a cancellation: there -1 (no limit) becomes the
// limit too, while shorter waits, 0 included, stay as they are.
int kov_connect_cancel_bound_ms(int timeout_ms) {
    if (tl_exemptions == 0 || !asked_for())
        return timeout_ms;
    if (timeout_ms < 0 || timeout_ms > kKovConnectCancelExemptWaitMs)
        return kKovConnectCancelExemptWaitMs;
    return timeout_ms;
}

kovplatform::Event& kov_connect_cancel_event() {
    return cancel_state().event;
}

void kov_connect_cancel() {
    CancelState& s = cancel_state();
    std::lock_guard guard(s.lock);
    // Flag first, event second: a thread woken by the descriptor must find the flag set. A
    // repeated call returns here, so the hooks run once per cancellation.
    if (s.cancelled.exchange(true))
        return;
    KOV_INFO("The connect in progress is cancelled.\n");
    s.event.set();
    // The lock is held and not recursive: a hook that registers or removes a hook, or cancels
    // again, would deadlock.
    for (KovConnectCancelHook* hook : s.hooks)
        hook->cancel_();
}

void kov_connect_cancel_clear() {
    CancelState& s = cancel_state();
    std::lock_guard guard(s.lock);
    s.cancelled.store(false);
    s.event.reset();
}

KovConnectCancelHook::KovConnectCancelHook(std::function<void()> cancel) : cancel_(std::move(cancel)) {
    if (tl_exemptions != 0)
        return;
    CancelState& s = cancel_state();
    std::lock_guard guard(s.lock);
    s.hooks.push_back(this);
    registered_ = true;
    // A cancellation before the registration did not see this hook, so it runs now; the shared
    // lock leaves no gap between the two cases.
    if (s.cancelled.load())
        cancel_();
}

KovConnectCancelHook::~KovConnectCancelHook() {
    if (!registered_)
        return;
    // Waits for a cancellation that is running hooks, so the hook is not called after its
    // destruction.
    CancelState& s = cancel_state();
    std::lock_guard guard(s.lock);
    s.hooks.erase(std::remove(s.hooks.begin(), s.hooks.end(), this), s.hooks.end());
}

namespace {

// One resolution, shared by the waiting caller and the resolving thread;
// whoever is last frees it. An abandoned answer is freed by the thread.
struct Resolution {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    bool abandoned = false;
    int rc = EAI_SYSTEM;
    addrinfo* answer = nullptr;
    bool wake = false;  // a cancellation came
};

// An IPv4 or IPv6 literal: its "resolution" never asks a server.
bool numeric_address(const char* node) {
    if (!node)
        return false;
    unsigned char scratch[sizeof(in6_addr)];
    return inet_pton(AF_INET, node, scratch) == 1 || inet_pton(AF_INET6, node, scratch) == 1;
}

// How long the system resolver waits for one answer (resolv.conf's
// "options timeout", 5 s without one).
uint64_t resolver_wait_ms() {
    // With "options timeout:2" the result is 2000: EAI_AGAIN after 2010 ms notes the name, one
    // after 20 ms does not.
    struct __res_state state {};
    if (res_ninit(&state) != 0)
        return 5000;
    const int seconds = state.retrans > 0 ? state.retrans : 5;
    res_nclose(&state);
    return static_cast<uint64_t>(seconds) * 1000;
}

}  // namespace

int kov_getaddrinfo_abortable(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    if (!result)
        return EAI_SYSTEM;
    *result = nullptr;
    if (kov_connect_cancelled())
        return EAI_CANCELED;
    if (numeric_address(node))
        return getaddrinfo(node, service, hints, result);  // nothing to wait for
    if (node && kov_unanswered_name(node)) {
        KOV_INFO("The name server did not answer for %s before in this connect; not asked again.\n",
                 kovplatform::printable_text(node, 1024).c_str());
        return EAI_AGAIN;
    }
    const uint64_t asked_at = kov_get_tick_count_ms();
    auto resolution = std::make_shared<Resolution>();
    // Copies, because the thread may outlive this call and with it the caller's strings and hints.
    std::string name = node ? node : "";
    std::string port = service ? service : "";
    const bool has_node = node != nullptr, has_service = service != nullptr;
    addrinfo wanted{};
    if (hints) {
        wanted.ai_flags = hints->ai_flags;
        wanted.ai_family = hints->ai_family;
        wanted.ai_socktype = hints->ai_socktype;
        wanted.ai_protocol = hints->ai_protocol;
    }
    const bool has_hints = hints != nullptr;
    try {
        std::thread([resolution, name, port, has_node, has_service, wanted, has_hints] {
            addrinfo* answer = nullptr;
            int rc = getaddrinfo(has_node ? name.c_str() : nullptr, has_service ? port.c_str() : nullptr,
                                 has_hints ? &wanted : nullptr, &answer);
            std::lock_guard guard(resolution->lock);
            // done and abandoned are set under the same lock, so exactly one side owns the answer.
            if (resolution->abandoned) {
                if (rc == 0 && answer)
                    freeaddrinfo(answer);
                return;
            }
            resolution->rc = rc;
            resolution->answer = answer;
            resolution->done = true;
            resolution->changed.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: resolve here, without a way out.
        return getaddrinfo(node, service, hints, result);
    }
    // Made before the lock below is taken, as it may call the lambda at once. Being older than
    // guard, it is destroyed after that lock is released, which keeps the order of
    // kov_connect_cancel: the hooks' lock, then the resolution's.
    KovConnectCancelHook hook([resolution] {
        std::lock_guard guard(resolution->lock);
        resolution->wake = true;
        resolution->changed.notify_all();
    });
    std::unique_lock guard(resolution->lock);
    resolution->changed.wait(guard, [&] { return resolution->done || resolution->wake; });
    // An answer that is there wins over a cancellation that came with it.
    if (!resolution->done) {
        resolution->abandoned = true;
        KOV_INFO("A name resolution is abandoned: the connect is cancelled.\n");
        return EAI_CANCELED;
    }
    *result = resolution->answer;
    // EAI_AGAIN after the resolver's wait for an answer ran out: the name
    // server did not answer (a quick EAI_AGAIN is a server that could not
    // be reached or refused to help, which costs nothing to ask again).
    if (resolution->rc == EAI_AGAIN && node && kov_get_tick_count_ms() - asked_at >= resolver_wait_ms())
        kov_unanswered_name_note(node);
    return resolution->rc;
}
