#include "rule_set_watch.h"

#include <poll.h>

#include <algorithm>
#include <chrono>

#include "kovplatform/platform_error.h"

namespace kovplatform::detail {
namespace {

// In a storm of other tables' changes, how long the next burst gathers:
// briefly where another program could change the table too, longer where
// only the owner's socket going takes it away.
constexpr std::chrono::milliseconds kStormPause{5};
constexpr std::chrono::milliseconds kOwnedStormPause{50};

}  // namespace

RuleSetWatch::RuleSetWatch(Heard heard) : heard_(std::move(heard)), thread_([this] { run(); }) {}

RuleSetWatch::~RuleSetWatch() {
    stop_.set();
    thread_.join();
}

void RuleSetWatch::look(const std::string& table, bool owned) {
    {
        std::lock_guard guard(table_lock_);
        table_ = table;
        owned_ = owned;
    }
    look_.set();
}

void RuleSetWatch::rest() {
    std::lock_guard guard(table_lock_);
    table_.clear();
}

RuleSetWatchCounts RuleSetWatch::counts() const { return {transactions_.load(), looks_.load()}; }

bool RuleSetWatch::read_burst(std::vector<NftablesBatch>& batches, bool& lost, std::chrono::milliseconds& pause) {
    std::string table;
    bool owned = false;
    {
        std::lock_guard guard(table_lock_);
        table = table_;
        owned = owned_;
        pause = owned_ ? kOwnedStormPause : kStormPause;
    }
    if (table.empty()) {
        batches = monitor_.drain(lost);
        return false;
    }
    // Where only other tables are named the table stands as it was, unless
    // its owner's socket went, which nothing announces (the table goes with
    // it, or stays orphaned where the kernel keeps it): the kernel is asked.
    using Answer = NetfilterMonitor::TableAnswer;
    Answer answer = Answer::Unknown;
    batches = monitor_.drain_and_ask(table, answer, lost);
    const bool as_it_was = answer == Answer::Stands || (!owned && answer == Answer::StandsWithoutOwner);
    return std::any_of(batches.begin(), batches.end(), [&](const NftablesBatch& batch) { return batch.touches(table); }) ||
           (!batches.empty() && !as_it_was);
}

void RuleSetWatch::run() {
    Event* events[] = {&stop_, &look_};
    bool pause = false;
    std::chrono::milliseconds storm_pause = kStormPause;
    auto last_burst = std::chrono::steady_clock::time_point();
    for (;;) {
        // In a storm of other tables' changes (more than one came at once,
        // or this soon after the one before) the next burst gathers for a
        // moment unheard: the watch wakes a few hundred times a second at
        // most, each burst read and asked about once, where it would wake
        // for every change. Changes now and then wake it one by one, once
        // each. A look asked for comes at once.
        int which = pause ? wait_any(events, 2, static_cast<int>(storm_pause.count())) : kWaitTimeout;
        pollfd socket{monitor_.fd(), POLLIN, 0};
        if (which == kWaitTimeout)
            which = wait_events_and_sockets(events, 2, &socket, 1, kInfinite);
        if (which == 0)
            return;
        bool lost = which == 1;
        std::vector<NftablesBatch> batches;
        bool looking = false;
        try {
            if (socket.revents)
                looking = read_burst(batches, lost, storm_pause);
            looking = looking || lost;
        } catch (const PlatformError& error) {
            heard_({}, true, std::string("the rule set cannot be watched: ") + error.what());
            stop_.wait();  // deaf: nothing more to hear
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        pause = !looking && !batches.empty() && (batches.size() > 1 || now - last_burst < storm_pause);
        if (!batches.empty())
            last_burst = now;
        if (looking)
            heard_(batches, lost, "");
        // Counted once done, the look before the transactions: whoever
        // sees them heard sees the look they led to, over.
        if (looking)
            ++looks_;
        transactions_ += batches.size();
    }
}

}  // namespace kovplatform::detail
