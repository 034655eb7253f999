#pragma once
// Keeps the routes of a started channel standing. A thread of its own hears
// the kernel's changes (RouteMonitor); after each, every watched route is
// looked up in its table and every watched rule among the rules. A route or
// rule that is gone, or a route whose place another route has taken, is
// added back once, and said so; one that cannot be added back, or goes a
// second time, is lost: the guard stops watching and reports why, once.
// Then the kernel is asked where the session's networks go (route_detours.h):
// a route or rule that takes them around the tunnel is reported the same
// way. While the channel's own interface is gone nothing is reported: the
// interface's ending says that.
//
// A route of what a link keeps outside goes and comes with its link: while
// the link is down or gone, or holds no address in the route's prefix any
// more, its route missing is not lost (what follows the link's subnets
// takes it away meanwhile); one that the link took away (it went down, or
// lost an address, as the kernel's messages say) and that it keeps again is
// added back without counting as put back. Taken away by anything else, it
// is held as the others are.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kovplatform/event.h"
#include "route_detours.h"
#include "route_monitor.h"
#include "rtnetlink.h"

namespace kovplatform::detail {

class RouteGuard {
public:
    struct Callbacks {
        // One line: a route that went away was put back.
        std::function<void(std::string_view)> restored;
        // Why the routes of the watch cannot be kept (one line). Called on
        // the guard's thread without its lock: it may end the channel.
        std::function<void(uint64_t watch, const std::string& why)> lost;
        // Notes for the diagnostic log.
        std::function<void(std::string_view)> log;
    };

    // Starts the thread. Throws PlatformError when the monitor socket
    // cannot be made.
    explicit RouteGuard(Callbacks callbacks);
    ~RouteGuard();  // stops and joins the thread
    RouteGuard(const RouteGuard&) = delete;
    RouteGuard& operator=(const RouteGuard&) = delete;

    // Watches these routes and rules of the session, from now on, instead
    // of any earlier ones, and the routes of what the links keep outside
    // (link_routes: each through its link, without a gateway); they are
    // looked at once right away. Returns the watch's number.
    uint64_t watch(SessionRouting session, std::vector<RouteSpec> routes, std::vector<RuleSpec> rules,
                   std::vector<RouteSpec> link_routes = {});
    // Ends the watch: when this returns no route is being put back and none
    // will be.
    void unwatch();

private:
    struct Watched {
        RouteSpec route;
        bool put_back = false;
        bool of_link = false;    // goes and comes with its link
        bool link_went = false;  // its link may have taken it away since it last stood
    };
    struct WatchedRule {
        RuleSpec rule;
        bool put_back = false;
    };
    void run();
    // Marks the routes of the links the messages say may have taken their
    // routes away.
    void note_flushed(const FlushedLinks& flushed);
    void check();
    // Ends the numbered watch with the reason, unless it has ended already.
    void report_lost(uint64_t watch, const std::string& why);
    // What became of one missing route: empty when it stands again, else
    // why it is lost; interface_gone is set when the channel's interface
    // went away meanwhile.
    std::string restore(RtNetlink& netlink, Watched& watched, bool& interface_gone);
    // A missing route of a link: true when it is the link's to take (the
    // link does not keep it now) or it came back with its link.
    bool follows_link(RtNetlink& netlink, Watched& watched);
    // The same for the rules: empty when each stands (again).
    std::string restore_rules(RtNetlink& netlink);
    // Why the session's routes do not stand as watched; empty when they do.
    std::string look(RtNetlink& netlink, bool& interface_gone);
    // Whether the channel's interface is there; under the lock.
    bool interface_exists() const;

    const Callbacks callbacks_;
    RouteMonitor monitor_;
    Event stop_{EventReset::Manual};
    Event look_{EventReset::Auto};  // look at the routes now (a new watch)
    mutable std::mutex lock_;       // the watch; held while a route is put back
    std::vector<Watched> watched_;
    std::vector<WatchedRule> rules_;
    SessionRouting session_;
    bool watching_ = false;
    uint64_t watch_ = 0;
    std::thread thread_;  // last: started when everything else is made
};

}  // namespace kovplatform::detail
