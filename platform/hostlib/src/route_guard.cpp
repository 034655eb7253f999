/*
 * A single thread sleeps until a kernel message or a new watch wakes it, then compares the
 * kernel's routes and rules with the watched lists under the lock. What is missing is added back,
 * and the walk stops at the first thing that is lost. The reason travels up as text, empty when
 * nothing is wrong, and is reported once the lock is released. By then the watch may have ended or
 * been replaced, so the report carries the watch's number and is dropped when that is no longer
 * current.
 */
#include "route_guard.h"

#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "kovplatform/platform_error.h"
#include "local_subnets.h"

namespace kovplatform::detail {

namespace {

// Whether the route's link keeps it: the link is up and holds an address
// in the route's prefix.
bool link_keeps(RtNetlink& netlink, const RouteSpec& route) {
    const std::vector<LinkKind> links = netlink.links();
    if (std::none_of(links.begin(), links.end(),
                     [&](const LinkKind& link) { return link.index == route.output_interface && link.up; }))
        return false;
    const Prefix prefix{route.destination, route.prefix_length};
    for (const auto& [address, length] : netlink.interface_addresses(route.output_interface))
        if (inside({address, static_cast<uint8_t>(address.family == AF_INET ? 32 : 128)}, prefix))
            return true;
    return false;
}

}  // namespace

RouteGuard::RouteGuard(Callbacks callbacks) : callbacks_(std::move(callbacks)), thread_([this] { run(); }) {}

RouteGuard::~RouteGuard() {
    stop_.set();
    thread_.join();
}

uint64_t RouteGuard::watch(SessionRouting session, std::vector<RouteSpec> routes, std::vector<RuleSpec> rules,
                           std::vector<RouteSpec> link_routes) {
    std::lock_guard guard(lock_);
    session_ = std::move(session);
    watched_.clear();
    // Each entry starts with put_back false, so a new watch gives a route its one restore again
    // even if the earlier watch had used it up.
    for (RouteSpec& route : routes)
        watched_.push_back({std::move(route), false, false, false});
    for (RouteSpec& route : link_routes)
        watched_.push_back({std::move(route), false, true, false});
    rules_.clear();
    for (RuleSpec& rule : rules)
        rules_.push_back({rule, false});
    watching_ = true;
    look_.set();  // a route may have gone before the watch began
    // The guard's thread may take the lock as soon as it is released here, so lost can be called
    // with this number before the caller has received it.
    return ++watch_;
}

void RouteGuard::unwatch() {
    // A check holds this lock throughout, so taking it waits for a running one to end. A loss
    // already past the test in report_lost can still reach the callback afterwards; its number
    // tells which watch it belonged to.
    std::lock_guard guard(lock_);
    watched_.clear();
    rules_.clear();
    watching_ = false;
    ++watch_;
}

bool RouteGuard::interface_exists() const {
    char name[IF_NAMESIZE] = {};
    return if_indextoname(static_cast<unsigned>(session_.tunnel), name) != nullptr;
}

void RouteGuard::run() {
    Event* events[] = {&stop_, &look_};
    std::string deaf;  // why the monitor hears nothing more
    for (;;) {
        pollfd socket{monitor_.fd(), POLLIN, 0};
        // Once deaf is set the socket is left out of the wait, so the loop wakes only to stop or
        // for a new watch, which is then reported lost at once.
        const int which = wait_events_and_sockets(events, 2, &socket, deaf.empty() ? 1 : 0, kInfinite);
        if (which == 0)
            return;
        bool changed = which == 1;
        if (deaf.empty() && socket.revents) {
            try {
                FlushedLinks flushed;
                // drain stands first in the condition so that it runs even when look_ has already
                // set changed; otherwise the messages and the links they name would stay unread
                // during this check.
                changed = monitor_.drain(&flushed) || changed;
                note_flushed(flushed);
            } catch (const PlatformError& error) {
                deaf = std::string("the routes cannot be watched: ") + error.what();
            }
        }
        if (!deaf.empty()) {
            // Unwatched routes might go unnoticed: no watch is kept.
            std::unique_lock guard(lock_);
            const uint64_t watch = watch_;
            guard.unlock();
            report_lost(watch, deaf);
        } else if (changed) {
            check();
        }
    }
}

void RouteGuard::note_flushed(const FlushedLinks& flushed) {
    std::lock_guard guard(lock_);
    for (Watched& watched : watched_)
        if (watched.of_link && flushed.holds(watched.route.output_interface))
            watched.link_went = true;
}

void RouteGuard::report_lost(uint64_t watch, const std::string& why) {
    {
        std::lock_guard guard(lock_);
        if (!watching_ || watch_ != watch)
            return;  // ended or replaced meanwhile
        // Cleared under the lock together with the test above, so a watch reports one loss at most
        // and later checks return early.
        watching_ = false;
    }
    callbacks_.log(why);
    callbacks_.lost(watch, why);
}

std::string RouteGuard::restore(RtNetlink& netlink, Watched& watched, bool& interface_gone) {
    const std::string route = "route " + watched.route.text();
    // put_back is not reset while the watch lasts, so a second disappearance is a loss however
    // long the route stood in between.
    if (watched.put_back)
        return route + " went away again";
    try {
        if (netlink.add_route(watched.route)) {
            watched.put_back = true;
            // This runs with the lock held, so the callback must not call watch or unwatch: the
            // mutex is not recursive.
            callbacks_.restored(route + " went away; put back");
            return "";
        }
        std::optional<TableRoute> holder = netlink.route_at(watched.route);
        return route + " went away and cannot be put back: " +
               (holder ? holder->holder() + " holds its place" : std::string("its place is taken"));
    } catch (const NetlinkError& error) {
        // The interface may have gone since check() tested for it. The flag with an empty text
        // makes look() stop without a loss.
        if (!interface_exists()) {
            interface_gone = true;
            return "";
        }
        return route + " went away and cannot be put back: " + std::strerror(error.error_number());
    }
}

bool RouteGuard::follows_link(RtNetlink& netlink, Watched& watched) {
    if (!link_keeps(netlink, watched.route)) {
        watched.link_went = true;  // it comes back with the link, or goes with what the link keeps
        return true;
    }
    // The link keeps the route and nothing says it took it away, so restore() handles it and
    // spends its one restore.
    if (!watched.link_went)
        return false;
    try {
        if (!netlink.add_route(watched.route))
            return false;  // its place is taken: as for any route
    } catch (const NetlinkError&) {
        return !link_keeps(netlink, watched.route);  // gone with its link again meanwhile
    }
    watched.link_went = false;
    callbacks_.log("route " + watched.route.text() + " came back with its link");
    return true;
}

std::string RouteGuard::restore_rules(RtNetlink& netlink) {
    for (WatchedRule& watched : rules_) {
        bool stands = false;
        for (const TableRule& entry : netlink.rules(watched.rule.family))
            stands = stands || entry.is(watched.rule);
        if (stands)
            continue;
        const std::string rule = "rule \"" + watched.rule.text() + "\"";
        if (watched.put_back)
            return rule + " went away again";
        try {
            netlink.add_rule(watched.rule);
        } catch (const NetlinkError& error) {
            return rule + " went away and cannot be put back: " + std::strerror(error.error_number());
        }
        watched.put_back = true;
        callbacks_.restored(rule + " went away; put back");
    }
    return {};
}

std::string RouteGuard::look(RtNetlink& netlink, bool& interface_gone) {
    std::vector<TableRoute> tables[2];
    bool dumped[2] = {false, false};
    for (Watched& watched : watched_) {
        const size_t family = watched.route.destination.family == AF_INET ? 0 : 1;
        // Each family is dumped at most once per look, when its first route comes up: five IPv4
        // routes and no IPv6 one cost a single dump.
        if (!dumped[family]) {
            tables[family] = netlink.routes(watched.route.destination.family);
            dumped[family] = true;
        }
        bool stands = false;
        for (const TableRoute& entry : tables[family])
            stands = stands || stands_as(watched.route, entry);
        if (stands) {
            // Seen standing, the route no longer has an earlier link event to excuse it: if it is
            // deleted from now on, that counts against its one restore.
            watched.link_went = false;
            continue;
        }
        if (watched.of_link && follows_link(netlink, watched))
            continue;
        std::string why = restore(netlink, watched, interface_gone);
        if (interface_gone || !why.empty())
            return why;
    }
    if (std::string why = restore_rules(netlink); !why.empty())
        return why;
    return find_detour(netlink, session_);
}

void RouteGuard::check() {
    std::string why;
    uint64_t watch = 0;
    {
        std::lock_guard guard(lock_);
        // With the interface gone the watch is left as it is, not ended; the next change brings
        // another check.
        if (!watching_ || !interface_exists())
            return;
        watch = watch_;
        try {
            RtNetlink netlink;
            bool interface_gone = false;
            why = look(netlink, interface_gone);
            if (interface_gone)
                return;
        } catch (const PlatformError& error) {
            callbacks_.log(std::string("cannot look at the routes: ") + error.what());
            return;
        }
    }
    if (!why.empty())
        report_lost(watch, why);
}

}  // namespace kovplatform::detail
