#pragma once
// Hears, on a thread of its own, every nftables transaction netfilter
// announces (NetfilterMonitor), and hands what it heard to a callback.
#include <functional>
#include <thread>
#include <vector>

#include "kovplatform/event.h"
#include "netfilter_monitor.h"

namespace kovplatform::detail {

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

    // Has the callback look once now (lost set), as after lost notifications.
    void look();

private:
    void run();

    const Heard heard_;
    NetfilterMonitor monitor_;
    Event stop_{EventReset::Manual};
    Event look_{EventReset::Auto};
    std::thread thread_;  // last: started when everything else is made
};

}  // namespace kovplatform::detail
