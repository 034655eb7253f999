#include "rule_set_watch.h"

#include <poll.h>

#include "kovplatform/platform_error.h"

namespace kovplatform::detail {

RuleSetWatch::RuleSetWatch(Heard heard) : heard_(std::move(heard)), thread_([this] { run(); }) {}

RuleSetWatch::~RuleSetWatch() {
    stop_.set();
    thread_.join();
}

void RuleSetWatch::look() { look_.set(); }

void RuleSetWatch::run() {
    Event* events[] = {&stop_, &look_};
    for (;;) {
        pollfd socket{monitor_.fd(), POLLIN, 0};
        const int which = wait_events_and_sockets(events, 2, &socket, 1, kInfinite);
        if (which == 0)
            return;
        bool lost = which == 1;
        std::vector<NftablesBatch> batches;
        try {
            if (socket.revents)
                batches = monitor_.drain(lost);
        } catch (const PlatformError& error) {
            heard_({}, true, std::string("the rule set cannot be watched: ") + error.what());
            stop_.wait();  // deaf: nothing more to hear
            return;
        }
        if (lost || !batches.empty())
            heard_(batches, lost, "");
    }
}

}  // namespace kovplatform::detail
