#include "rule_set_watch.h"

#include <poll.h>

#include <algorithm>
#include <chrono>

#include "kovplatform/platform_error.h"

namespace kovplatform::detail {
namespace {

// In a storm of other tables' changes, how long the next burst gathers:
// briefly where another program could change the table too, longer where
// only the session's own changes and the owner's socket going can touch
// it. Each pause ends in a wake-up of the thread, which on a virtual
// machine costs it more CPU than the reads after it: at 100 ms another
// program's hundred changes a second come ten to a wake-up.
constexpr std::chrono::milliseconds kStormPause{5};
constexpr std::chrono::milliseconds kOwnedStormPause{100};
// In a storm, how long the kernel's word that the table stands as it was
// holds for the bursts after it that name other tables only. The bursts
// heard meanwhile are asked about at the first read after, or as the storm
// ends: a table gone unannounced is found within that and a pause.
constexpr std::chrono::milliseconds kAnswerHolds{200};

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

bool RuleSetWatch::read_burst(std::vector<NftablesBatch>& batches, bool& lost, std::chrono::milliseconds& pause,
                              bool paused) {
    std::string table;
    bool owned = false;
    {
        std::lock_guard guard(table_lock_);
        table = table_;
        owned = owned_;
        pause = owned_ ? kOwnedStormPause : kStormPause;
    }
    const auto touches = [&](const std::vector<NftablesBatch>& read) {
        return std::any_of(read.begin(), read.end(), [&](const NftablesBatch& batch) { return batch.touches(table); });
    };
    if (table.empty()) {
        batches = monitor_.drain(lost);
        unasked_ = false;
        return false;
    }
    // Where only other tables are named the table stands as it was, unless
    // its owner's socket went, which nothing announces (the table goes with
    // it, or stays orphaned where the kernel keeps it): the kernel is asked,
    // in a storm no more often than its word holds.
    const auto now = std::chrono::steady_clock::now();
    if (paused && stood_at_ && now - *stood_at_ < kAnswerHolds) {
        batches = monitor_.drain(lost);
        if (touches(batches) || lost) {
            stood_at_.reset();
            return true;
        }
        unasked_ = unasked_ || !batches.empty();
        if (!batches.empty() || !unasked_)
            return false;
        // The storm is over: what was heard unasked is asked about now.
    }
    using Answer = NetfilterMonitor::TableAnswer;
    Answer answer = Answer::Unknown;
    batches = monitor_.drain_and_ask(table, answer, lost);
    const bool as_it_was = answer == Answer::Stands || (!owned && answer == Answer::StandsWithoutOwner);
    const bool looking = touches(batches) || ((!batches.empty() || unasked_) && !as_it_was);
    unasked_ = false;
    if (as_it_was && !looking)
        stood_at_ = now;
    else
        stood_at_.reset();
    return looking;
}

void RuleSetWatch::run() {
    Event* events[] = {&stop_, &look_};
    bool pause = false;
    std::chrono::milliseconds storm_pause = kStormPause;
    auto last_burst = std::chrono::steady_clock::time_point();
    for (;;) {
        // In a storm of other tables' changes (more than one came at once,
        // or this soon after the one before) the next burst gathers for a
        // moment unheard: the watch wakes once a pause at most (200 times
        // a second, 10 where the table is owned), each burst read at once
        // and the kernel asked about the table once in a few, where it
        // would wake for every change. Changes now and then wake it one by
        // one, once each. A look asked for comes at once. One wait a turn:
        // in a pause on the events alone, the socket then read without a
        // poll of its own (a read that finds it empty costs what the poll
        // would, and ends the storm).
        pollfd socket{monitor_.fd(), POLLIN, 0};
        const int which = pause ? wait_any(events, 2, static_cast<int>(storm_pause.count()))
                                : wait_events_and_sockets(events, 2, &socket, 1, kInfinite);
        if (which == 0)
            return;
        bool lost = which == 1;
        std::vector<NftablesBatch> batches;
        bool looking = false;
        try {
            if (pause || socket.revents)
                looking = read_burst(batches, lost, storm_pause, pause);
            looking = looking || lost;
        } catch (const PlatformError& error) {
            heard_({}, true, std::string("the rule set cannot be watched: ") + error.what());
            stop_.wait();  // deaf: nothing more to hear
            return;
        }
        if (looking) {
            unasked_ = false;
            stood_at_.reset();  // the look may change what stands
        }
        const auto now = std::chrono::steady_clock::now();
        // Bursts heard unasked are asked about after the next pause at the
        // latest, whatever comes meanwhile.
        pause = !looking && ((!batches.empty() && (batches.size() > 1 || now - last_burst < storm_pause)) || unasked_);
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
