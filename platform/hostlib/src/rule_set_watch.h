#pragma once
// Hears, on a thread of its own, every nftables transaction netfilter
// announces (NetfilterMonitor), and has a callback look at the watched
// table only where one may have touched it: a transaction that names it
// (or names no table, or was not read whole), notifications lost, or the
// table found gone without a word. Another program's change of its own
// tables costs the read of its notifications and a question to the kernel
// whether the table still stands: an owned table goes with its owner's
// socket unannounced. What waited at once is one burst, looked at once; in
// a storm of other tables' changes a burst gathers for 5 ms (100 ms where
// the table is owned) before it is read, without a poll of the socket, and
// the kernel's word that the table stands holds for the storm's bursts of
// the next 200 ms. So in a storm the thread wakes once a pause: that
// wake-up, on a virtual machine, costs more than what it then reads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kovplatform/event.h"
#include "netfilter_monitor.h"

namespace kovplatform::detail {

// What a watch has done so far.
struct RuleSetWatchCounts {
    uint64_t transactions = 0;  // heard, and looked at where they led to a look
    uint64_t looks = 0;         // calls of its callback that have returned
};

class RuleSetWatch {
public:
    // The transactions heard; lost: notifications were lost (anything may
    // have changed), or the watch can hear no more (why in deaf).
    using Heard = std::function<void(const std::vector<NftablesBatch>& batches, bool lost, const std::string& deaf)>;

    // Subscribes and starts the thread. Throws PlatformError when the
    // socket cannot be made.
    explicit RuleSetWatch(Heard heard);
    ~RuleSetWatch();  // stops and joins the thread
    RuleSetWatch(const RuleSetWatch&) = delete;
    RuleSetWatch& operator=(const RuleSetWatch&) = delete;

    // Watches the inet table of that name from now on, and has the
    // callback look once now (lost set), as after lost notifications.
    // owned: the kernel lets no other program change or delete it.
    void look(const std::string& table, bool owned);
    // Watches no table from now on, until look names one.
    void rest();
    RuleSetWatchCounts counts() const;

private:
    void run();
    // Reads the burst waiting; whether it may have touched the watched
    // table. pause: how long a storm of others' changes gathers for it;
    // paused: the burst gathered so (the kernel's recent word may hold).
    bool read_burst(std::vector<NftablesBatch>& batches, bool& lost, std::chrono::milliseconds& pause, bool paused);

    const Heard heard_;
    NetfilterMonitor monitor_;
    mutable std::mutex table_lock_;
    std::string table_;  // empty: none watched
    bool owned_ = false;
    // The thread's own: when the kernel last said the table stands as it
    // was (none: ask at the next burst; a look, which every new table asks
    // for, forgets it), and whether bursts of other tables were heard
    // since without asking.
    std::optional<std::chrono::steady_clock::time_point> stood_at_;
    bool unasked_ = false;
    std::atomic<uint64_t> transactions_{0};
    std::atomic<uint64_t> looks_{0};
    Event stop_{EventReset::Manual};
    Event look_{EventReset::Auto};
    std::thread thread_;  // last: started when everything else is made
};

}  // namespace kovplatform::detail
