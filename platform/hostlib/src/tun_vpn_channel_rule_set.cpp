// The TUN channel's rule set (session_rule_set.h) and the subnets it
// follows while started (local_subnets.h, own_subnets.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "added_routes_record.h"
#include "kovplatform/platform_error.h"
#include "own_subnets.h"
#include "route_guard.h"
#include "session_rule_set.h"
#include "tun_vpn_channel_applied.h"

namespace kovplatform {

using detail::LocalSubnet;
using detail::NetlinkError;
using detail::Prefix;
using detail::RouteSpec;
using detail::RtNetlink;
using detail::SubnetChange;

namespace {

bool is_route_of(const RouteSpec& route, const Prefix& prefix, int device) {
    return route.output_interface == device && !route.gateway &&
           detail::same_prefix({route.destination, route.prefix_length}, prefix);
}

void erase_prefix(std::vector<Prefix>& list, const Prefix& prefix) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Prefix& entry) { return detail::same_prefix(entry, prefix); }),
               list.end());
}

// Where the transport's socket is connected; nothing when it is not an
// IP socket connected to a peer.
std::optional<detail::SocketPeer> peer_of(const std::shared_ptr<TunnelTransport>& transport) {
    const int fd = transport ? transport->native_handle() : -1;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int protocol = 0;
    socklen_t size = sizeof protocol;
    if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) != 0 ||
        (protocol != IPPROTO_UDP && protocol != IPPROTO_TCP))
        return std::nullopt;
    detail::SocketPeer found;
    found.protocol = static_cast<uint8_t>(protocol);
    if (peer.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
        found.address.family = AF_INET;
        std::memcpy(found.address.bytes, &in->sin_addr, 4);
        found.port = ntohs(in->sin_port);
    } else if (peer.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        found.port = ntohs(in6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            found.address.family = AF_INET;
            std::memcpy(found.address.bytes, in6->sin6_addr.s6_addr + 12, 4);
        } else {
            found.address.family = AF_INET6;
            std::memcpy(found.address.bytes, &in6->sin6_addr, 16);
        }
    } else {
        return std::nullopt;
    }
    return found;
}

// What lies outside: the excluded addresses and the subnets less the
// narrower networks.
std::vector<Prefix> outside_of(const std::vector<LocalSubnet>& subnets, const std::vector<Prefix>& inclusions,
                               const std::vector<Prefix>& excluded) {
    std::vector<Prefix> outside = detail::local_outside(subnets, inclusions);
    outside.insert(outside.end(), excluded.begin(), excluded.end());
    return outside;
}

// What each link keeps outside: its subnets less the narrower networks.
std::vector<detail::LinkOutside> links_outside(const std::vector<LocalSubnet>& subnets,
                                               const std::vector<Prefix>& inclusions) {
    std::vector<detail::LinkOutside> links;
    for (const LocalSubnet& subnet : subnets) {
        auto link = std::find_if(links.begin(), links.end(),
                                 [&](const detail::LinkOutside& entry) { return entry.device == subnet.device; });
        if (link == links.end())
            link = links.insert(links.end(), {subnet.device, subnet.name, {}});
        const std::vector<Prefix> kept = detail::local_outside({subnet}, inclusions);
        link->prefixes.insert(link->prefixes.end(), kept.begin(), kept.end());
    }
    return links;
}

// The link's subnet of what it keeps outside, as what is told of it names
// it: "local subnet 10.0.0.0/8 on v0" or "subnet 172.17.0.0/16 on docker0,
// a link of the machine's own,".
std::string subnet_subject(const LocalSubnet& subnet) {
    return subnet.own ? detail::own_subnet_text(subnet) + "," : "local subnet " + subnet.subnet_text();
}

// The subnets of the links, each once, in the order they come (subnet_subject).
std::vector<std::string> subnet_subjects(const std::vector<LocalSubnet>& subnets) {
    std::vector<std::string> subjects;
    for (const LocalSubnet& subnet : subnets)
        if (std::string subject = subnet_subject(subnet);
            std::find(subjects.begin(), subjects.end(), subject) == subjects.end())
            subjects.push_back(std::move(subject));
    return subjects;
}

// " (c0 is down)" or " (c0 was removed)" when the subnet's link took it
// away; empty when only its address went, or the links are not known.
std::string gone_with_link(const std::optional<std::vector<detail::LinkKind>>& known, const LocalSubnet& subnet) {
    if (!known)
        return {};
    const std::vector<detail::LinkKind>& links = *known;
    const auto link = std::find_if(links.begin(), links.end(),
                                   [&](const detail::LinkKind& entry) { return entry.index == subnet.device; });
    const std::string name = subnet.name.empty() ? std::string("its link") : subnet.name;
    if (link == links.end())
        return " (" + name + " was removed)";
    return link->up ? std::string() : " (" + name + " is down)";
}

}  // namespace

void TunVpnChannel::prepare_transport_socket(int fd) {
    const int mark = static_cast<int>(kTunnelSocketMark);
    if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
        throw_errno("mark the tunnel's socket");
}

uint64_t TunVpnChannel::packets_dropped_around_tunnel() const { return rule_set_->dropped().around; }

void TunVpnChannel::put_rule_set_in_place(const Plan& plan, const ChannelStartSettings& settings) {
    applied_->inclusions = plan.inclusions;
    applied_->excluded = plan.excluded;
    applied_->subnet_sources = plan.sources;
    applied_->local_subnets = plan.subnets;
    applied_->refused_subnets = plan.refused_subnets;
    applied_->neighbours = plan.neighbours;
    detail::RuleSetContents contents;
    contents.tunnel = index_;
    contents.socket_mark = kTunnelSocketMark;
    contents.networks = plan.inclusions;
    contents.outside = plan.excluded;
    contents.links = links_outside(plan.subnets, plan.inclusions);
    contents.addresses = plan.addresses;
    contents.held_back = plan.held_back;
    contents.held_networks = plan.held_networks;
    contents.neighbours = plan.neighbours;
    for (const auto* transport : {&settings.main_transport, &settings.optional_transport})
        if (std::optional<detail::SocketPeer> peer = peer_of(*transport))
            contents.peers.push_back(*peer);
    const std::string table = detail::SessionRuleSet::table_name(name_);
    record_->set_rule_set(table);  // a run that dies from here on leaves it to the next
    rule_set_->install(table, contents);
    record_->set_rule_set(rule_set_->table());  // the name it stands under (beside a dead run's)
}

void TunVpnChannel::take_rule_set_away() noexcept {
    if (rule_set_->installed())
        rule_set_->remove();
    record_->set_rule_set("");
    applied_->inclusions.clear();
    applied_->excluded.clear();
    applied_->subnet_sources = {};
    applied_->local_subnets.clear();
    applied_->refused_subnets.clear();
    applied_->neighbours.clear();
}

uint64_t TunVpnChannel::watch_routes(const detail::SessionRouting& session) {
    std::vector<RouteSpec> routes, link_routes;
    for (const RouteSpec& route : applied_->routes) {
        const bool of_link =
            std::any_of(applied_->local_subnets.begin(), applied_->local_subnets.end(),
                        [&](const LocalSubnet& subnet) { return is_route_of(route, subnet.prefix, subnet.device); });
        (of_link ? link_routes : routes).push_back(route);
    }
    return guard_->watch(session, std::move(routes), applied_->rules, std::move(link_routes));
}

void TunVpnChannel::local_subnets_changed() {
    change_running_session([this]() -> std::string {
        if (!applied_->follow_subnets)
            return {};
        try {
            RtNetlink netlink;
            follow_neighbours(netlink);
            std::vector<std::string> refused;
            std::vector<LocalSubnet> now =
                detail::subnets_outside(netlink, applied_->subnet_sources, applied_->inclusions, &refused);
            // A wide subnet, or an own link's, is told of once, when it comes.
            for (const std::string& line : refused)
                if (std::find(applied_->refused_subnets.begin(), applied_->refused_subnets.end(), line) ==
                    applied_->refused_subnets.end())
                    tell(line);
            applied_->refused_subnets = std::move(refused);
            const SubnetChange change = detail::subnet_change(applied_->inclusions, applied_->local_subnets, now);
            if (change.empty())
                return {};
            const std::vector<LocalSubnet>& before = applied_->local_subnets;
            for (const LocalSubnet& subnet : change.renamed)
                if (const auto was = std::find(before.begin(), before.end(), subnet); was != before.end())
                    log_diagnostic_message("link " + was->name + " is named " + subnet.name +
                                           " now: what it keeps outside (" + detail::prefix_text(subnet.prefix) +
                                           ") follows it");
            applied_->local_subnets = std::move(now);
            return follow_subnets(netlink, change);
        } catch (const PlatformError& error) {
            log_diagnostic_message(std::string("cannot follow the local subnets: ") + error.what());
            return {};
        }
    });
}

// Where the links' neighbours are follows the links' addresses (a failure
// leaves the rules as they were: neighbour discovery and DHCP of an
// address that came wait for the next change).
void TunVpnChannel::follow_neighbours(RtNetlink& netlink) {
    std::vector<detail::LinkOutside> now = detail::link_neighbours(netlink, index_);
    if (detail::same_links(now, applied_->neighbours))
        return;
    try {
        rule_set_->replace_neighbours(now);
        applied_->neighbours = std::move(now);
    } catch (const PlatformError& error) {
        log_diagnostic_message(std::string("cannot follow where the links' neighbours are: ") + error.what());
    }
}

// What lies outside changes first: a subnet that came is let out before its
// route takes it there, one that went is held back before its route goes.
// The guard does not watch while the routes change.
std::string TunVpnChannel::follow_subnets(RtNetlink& netlink, const SubnetChange& change) {
    try {
        rule_set_->replace_outside(applied_->excluded, links_outside(applied_->local_subnets, applied_->inclusions));
    } catch (const PlatformError& error) {
        return std::string("the local subnets changed and the rule set cannot follow: ") + error.what();
    }
    guard_->unwatch();
    watch_ = 0;
    detail::SessionRouting& session = applied_->session;
    session.outside = outside_of(applied_->local_subnets, applied_->inclusions, applied_->excluded);
    auto remove_route = [&](const Prefix& prefix, int device) {
        auto route = std::find_if(applied_->routes.begin(), applied_->routes.end(),
                                  [&](const RouteSpec& entry) { return is_route_of(entry, prefix, device); });
        if (route == applied_->routes.end())
            return;  // not ours: left to its owner
        try {
            netlink.delete_route(*route);
        } catch (const NetlinkError& error) {
            // Gone with its link, or with the link's last address.
            if (error.error_number() != ESRCH && error.error_number() != ENODEV)
                log_diagnostic_message("cannot remove route " + route->text() + ": " + error.what());
        } catch (const PlatformError& error) {
            log_diagnostic_message("cannot remove route " + route->text() + ": " + error.what());
        }
        record_->remove(*route);
        applied_->routes.erase(route);
    };
    auto add = [&](const Prefix& prefix, int device) {
        try {
            add_route(netlink, direct_route(prefix.first, prefix.second, device));
        } catch (const PlatformError& error) {
            log_diagnostic_message(error.what());
        }
    };
    for (const LocalSubnet& subnet : change.gone)
        remove_route(subnet.prefix, subnet.device);
    std::vector<std::string> told;
    std::optional<std::vector<detail::LinkKind>> links;
    try {
        if (!change.gone.empty())
            links = netlink.links();
    } catch (const PlatformError& error) {
        log_diagnostic_message(std::string("cannot look at the links: ") + error.what());
    }
    for (const LocalSubnet& subnet : change.gone)
        if (std::string subject = subnet_subject(subnet);
            std::find(told.begin(), told.end(), subject) == told.end()) {
            tell(subject + " went away" + gone_with_link(links, subnet) + "; its addresses go through the tunnel");
            told.push_back(std::move(subject));
        }
    for (const Prefix& inclusion : change.left_out) {
        remove_route(inclusion, index_);
        erase_prefix(session.networks, inclusion);
    }
    std::vector<LocalSubnet> narrowed;  // what wider local subnets that came keep
    for (const LocalSubnet& subnet : change.added) {
        add(subnet.prefix, subnet.device);
        if (subnet.own)
            continue;  // told of as it came
        if (detail::same_prefix(subnet.prefix, subnet.subnet))
            tell("local subnet " + subnet.text() + " came; it stays outside the tunnel");
        else
            narrowed.push_back(subnet);
    }
    // A wider one is told of once: by the line of what it keeps where the
    // VPN's routes reach beyond that, else here.
    for (const std::string& subject : subnet_subjects(narrowed)) {
        if (std::any_of(applied_->refused_subnets.begin(), applied_->refused_subnets.end(),
                        [&](const std::string& line) { return line.rfind(subject + " ", 0) == 0; }))
            continue;
        std::vector<std::string> kept;
        for (const LocalSubnet& part : narrowed)
            if ("local subnet " + part.subnet_text() == subject)
                kept.push_back(detail::prefix_text(part.prefix));
        std::string list;
        for (const std::string& part : kept)
            list += (list.empty() ? "" : ", ") + part;
        tell(subject + " came; only " + list + (kept.size() == 1 ? " stays" : " stay") + " outside the tunnel");
    }
    for (const Prefix& inclusion : change.back) {
        add(inclusion, index_);
        session.networks.push_back(inclusion);
        log_diagnostic_message("inclusion route " + detail::prefix_text(inclusion) +
                               " back: no local subnet of the same prefix holds it");
    }
    // The routes the follower added are the session's own: a route in the
    // session's table that is not is another program's, and ends it.
    session.own = applied_->routes;
    watch_ = watch_routes(session);
    return {};
}

}  // namespace kovplatform
