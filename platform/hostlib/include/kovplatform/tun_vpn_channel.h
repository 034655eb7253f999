#pragma once
// The VPN channel on a Linux TUN device (/dev/net/tun).
//
// The constructor creates the interface (down, no address). A start sets
// its MTU, brings it up, assigns the addresses (IPv4 /32, IPv6 /128), adds
// the routes through rtnetlink and hands the DNS servers and domains to
// resolvectl when it is installed (else they are reported in the diagnostic
// log). A stop removes exactly what the start added, in reverse order, and
// takes the interface down; the destructor removes the interface.
//
// Routes: the session's routes sit in a table of their own (route_table),
// and a rule of each family the routes use (rule_priority) sends every
// look-up there before the main table; traffic that the table does not
// take goes on to the main table as before. A route of the main table
// (more specific, prepended, or in the same place) therefore never takes
// the session's traffic. An inclusion route goes through the interface;
// 0.0.0.0/0 and ::/0 are added as their two halves (/1). An exclusion route
// goes the way its address took before the start (the route the kernel had
// for it: same gateway and interface); one that had no route is reported
// and skipped. When the start excludes local subnets, the subnets of the
// devices the exclusion routes leave by (the outer devices) stay outside
// the tunnel: an inclusion route inside one is skipped, and each subnet
// gets a route on its device in the session's table.
//
// Without IPv6 addresses the interface gets no IPv6 at all (no link-local
// address, no router solicitations into the tunnel).
//
// The table and the priority are the session's alone: before anything is
// added, a route in the table, a rule at the priority or a rule that looks
// the table up refuses the start ("table 7270 is in use: route R is another
// program's", "priority 7270 is in use: rule "R" is another program's").
// A route the start needs whose place (destination, prefix and metric in the
// session's table) another route takes meanwhile is a conflict, unless that
// route goes the same way (through the same device): the start fails with
// "route DESTINATION/PREFIX exists already on interface NAME" and takes away
// what it added. Once the routes and rules stand, the kernel is asked where
// the session's networks go (route_detours.h): a route in the session's
// table that is not its own, or a rule ahead of the session's that takes
// them elsewhere, drops them or cannot be asked about, fails the start with
// one line naming the network and the route or rule, each of its selectors.
//
// While started, the routes and rules the start added are watched
// (RouteGuard): one that goes away, or whose place another route takes, is
// put back once ("route R went away; put back", to the notice sink); one
// that cannot be put back, or goes a second time, ends the connection with
// why (terminate_connection: "route R went away again", "route R went away
// and cannot be put back: ..."), and so does a route or rule that takes the
// session's networks around the tunnel or drops them.
//
// The kernel keeps the promise for every packet: while the routes stand, a
// netfilter rule set of the session's own (the table "inet tirnel_NAME",
// through libnftables; session_rule_set.h) drops every packet for the VPN's
// networks (the inclusion routes, less the excluded addresses and the local
// subnets) that would leave by another interface than the tunnel's, and
// counts it; the tunnel's own sockets (marked with kTunnelSocketMark by
// prepare_transport_socket) pass to the peers of the start's transports.
// It is put in place before the routes and taken away after them; a run
// killed meanwhile leaves it dropping until the next start (see
// session_rule_set.h). A kernel without nf_tables refuses the start with
// one line that says so. A start with other settings (a restart, or a
// start after a terminated session) keeps the rule set in place while the
// earlier routes go and the new ones come, and the new one comes in beside
// it before it goes: the VPN's networks never leave in the clear meanwhile
// (they are dropped until their routes stand).
//
// The rule set also drops what arrives by another interface than the
// tunnel's for the tunnel's addresses, or from the VPN's networks, and
// counts it, on every link whatever its kind: of the VPN's networks, only
// the excluded addresses come by any link, and what a link keeps outside
// (below) only by that link. An ICMP error about the tunnel's traffic (the
// VPN's networks) is dropped whoever claims to send it; one about traffic
// to what lies outside or to the tunnel's own sockets' peers (the way to
// the gateway, the local network) passes. A tunnel that takes every address of
// one family (one /0, or inclusions that together cover it) and none of the
// other holds the other back: it leaves only for the ranges a local network
// has, and the status line says so.
//
// Local subnets are what of the outer devices' subnets a LAN needs, in the
// ranges only a local network has (private, shared and link-local IPv4;
// unique-local and link-local IPv6): a subnet of /24 (IPv6 /64) or
// narrower whole, of a wider one the /24 (/64) around the machine's
// address. A subnet that keeps less than itself where the inclusions
// overlap it is told of in one line naming what stays outside and what
// goes through the tunnel. An inclusion narrower than a local subnet stays
// in the tunnel, in the routes and in the rule set; one of the very same
// prefix is left to the local subnet.
//
// The machine's own links (its bridges and veths that are no outer link: no
// exclusion and no route through a gateway leaves by them when the start
// looks) keep outside what a local subnet keeps, where the inclusions
// overlap their subnets (a full tunnel; Docker's 172.17.0.0/16 under
// 172.16.0.0/12), whether or not the local subnets are excluded: at most
// what a LAN needs, never an inclusion narrower than that, so that the
// answers to what the machine forwards for its containers and VMs reach
// them. With the local subnets not excluded (no direct access to the local
// network), only a bridge whose ports are all veths or taps is one. One
// line tells of each.
//
// While started with the local subnets excluded, the addresses of the outer
// devices are followed: a subnet that comes gets its route in the session's
// table and its place among what the rule set lets out (an inclusion route
// of its prefix goes); one that goes loses them (and such an inclusion route
// comes back). The own links' subnets are followed alike, whatever the
// start says of the local subnets, and so are the ports of their bridges.
// A subnet is told of once as it comes, by its own prefix. What a link
// keeps outside follows the link: it goes while the link is down ("...
// went away (c0 is down)") or removed, and comes back as the link comes up
// or is made again; a link renamed has the rules follow it. Its routes are
// watched as the others while the link keeps them (RouteGuard).
//
// With a record path, what the channel adds outside its interface (routes
// on other devices, rules, the rule set's table) is recorded there while it
// stands (the file goes once a stop has removed all it names), and a new
// channel first removes what the record of a dead earlier
// run names (see added_routes_record.h). The caller makes sure no live
// channel uses the same record. A caller that knows every earlier session
// of the namespace dead (earlier_runs_dead) has the new channel lift, without
// a record, what is known as the session's own: its rule at the priority,
// its orphaned rule set and, beside them, the routes of its form in the
// table; the start's refusal of what stays names the command that lifts
// what has the session's form.
//
// A read or write that finds the interface gone (deleted under the channel)
// throws InterfaceGone ("interface X went away").
//
// With offloads (the default) the device hands over TCP super-packets (and
// UDP ones where the kernel offers them) and partial checksums
// (tun_offload.h): a read takes one super-packet and the reads after it give
// its segments, ready to seal, without a system call; the other way, a run
// of one TCP or UDP flow among the packets written together goes to the
// device as one super-packet.
// interface_fd() is then a descriptor that is readable while the device or
// the segments held back have a packet.
#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kovplatform/vpn_channel.h"

struct iovec;

namespace kovplatform {

namespace detail {
class AddedRoutesRecord;
class LocalSubnetFollower;
class RouteGuard;
class SessionRuleSet;
class RtNetlink;
struct IpAddress;
struct RouteSpec;
struct SessionClaim;
struct SessionRouting;
struct SubnetChange;
}  // namespace detail

class TunVpnChannel final : public VpnChannel {
public:
    using DiagnosticSink = std::function<void(std::string_view)>;

    struct TunOptions {
        std::string interface_name = "tirnel%d";  // %d: the kernel picks a number
        DiagnosticSink diagnostic_log;            // null: standard error
        // Notices for the user, one line each (a route put back); they go
        // to the diagnostic log as well. Null: the diagnostic log only.
        DiagnosticSink notice;
        // resolvectl to run; empty: /usr/bin/resolvectl or /bin/resolvectl
        // when present and the interface is in the system's network
        // namespace, else DNS is only reported.
        std::string resolvectl_path;
        bool use_resolvectl = true;
        uint32_t route_metric = 0;
        // The table that holds the session's routes, and the priority of
        // the rule that looks it up ahead of the main table.
        uint32_t route_table = 7270;
        uint32_t rule_priority = 7270;
        // The record of what the channel adds to the system outside its
        // interface (a file in the state directory); empty: none.
        std::string record_path;
        // Records of dead runs of other state directories (a killed
        // host's): what they name is removed as record_path's is.
        std::vector<std::string> dead_records;
        // The caller holds the lock that every session of this client
        // takes for the network namespace (the host's machine lock): what
        // stands of a session here is a dead run's, and what is known as
        // the session's own goes without a record as well
        // (unrecorded_leftovers.h), told in one notice ("lifted what a
        // killed earlier run left ...").
        bool earlier_runs_dead = false;
        // The device cuts nothing: TCP super-packets and partial checksums
        // are taken and made into packets here. Off: one packet per read,
        // as the device's own reader would see it without a header.
        bool offloads = true;
    };

    // The mark (SO_MARK) of the tunnel's own sockets: the rule set lets
    // their packets to the peers of the start's transports through
    // whatever way they leave (and nothing else, whoever marks it).
    static constexpr uint32_t kTunnelSocketMark = 0x7270;

    // Creates the interface; throws PlatformError when it cannot.
    TunVpnChannel(Options options, TunOptions tun_options);
    ~TunVpnChannel() override;

    // Whether a start can have what the session needs of the machine: the
    // routing table and rule priority free of other programs' routes and
    // rules, no VRF device's rule ahead of the session's, and nf_tables for
    // the rule set. Asked before anything is sent
    // for a session (a login may spend a one-time password). Throws
    // PlatformError with the one line a start would give.
    void check_can_start();
    // Marks the socket with kTunnelSocketMark. Throws PlatformError.
    void prepare_transport_socket(int fd) override;
    // Packets for the VPN's networks that the rule set dropped on their way
    // around the tunnel, over the channel's starts so far.
    uint64_t packets_dropped_around_tunnel() const;
    // What else the rule set dropped, over the channel's starts so far: of
    // a family held back, and what arrived by another interface than the
    // tunnel's in the VPN's name (to the tunnel's address, from its
    // networks).
    uint64_t packets_held_back() const;
    uint64_t packets_dropped_arriving() const;
    // ", N packets for the VPN's networks dropped on their way around the
    // tunnel, N packets of a family held back dropped, N packets arriving
    // in the VPN's name by another interface dropped", each only when not
    // 0; then rule_set_absence_text().
    std::string rule_set_text() const;
    // How often another program took the rule set away (or changed it) and
    // it was put back, and the milliseconds it was missing in all, over the
    // channel's starts so far.
    struct RuleSetAbsence {
        uint32_t times = 0;
        double milliseconds = 0;
    };
    RuleSetAbsence rule_set_absence() const;
    // "; rule set put back N times, missing M ms in all", empty when never.
    std::string rule_set_absence_text() const;

    const std::string& interface_name() const { return name_; }
    int interface_index() const { return index_; }
    // The latest text set by set_error_message.
    std::string error_message() const;
    // The same, once: empty afterwards until set_error_message sets a text
    // again (the host takes what one stage of the plug-in said).
    std::string take_error_message();
    // One line on what the running start applied: interface, addresses,
    // MTU and what became of the DNS settings, and the rule set's absence
    // when it was put back; empty while not started.
    std::string status_line() const;

    void log_diagnostic_message(std::string_view message) override;
    void set_error_message(std::string_view message) override;
    int interface_fd() const override;
    // The device's own descriptor (with offloads, interface_fd() is not it).
    int device_fd() const { return fd_; }
    bool read_interface_packet(PacketBuffer& buffer) override;
    void write_interface_packet(const PacketBuffer& buffer) override;
    // Runs of one TCP or UDP flow go as one super-packet (tun_offload.h).
    void write_interface_packets(const PacketBufferList& packets, size_t& next) override;

protected:
    void apply_start(const ChannelStartSettings& settings) override;
    void apply_stop() noexcept override;
    // The rule set stays while the earlier start's routes, rules and
    // addresses go and the new ones come; the new start's rule set takes
    // its place in one transaction. tun_vpn_channel_restart.cpp.
    void apply_restart(const ChannelStartSettings& settings) override;

private:
    struct Applied;
    struct Plan;
    struct OffloadReader;
    bool read_plain_packet(PacketBuffer& buffer);
    // One read of the device; false when it has nothing (EAGAIN).
    bool read_device(std::span<iovec> parts, size_t& length);
    // The next segment of the super-packet held back.
    bool next_segment(PacketBuffer& buffer);
    void set_offloads();
    // Writes the pieces (the device header first); false when the device
    // refused them (errno says why) and the interface is still there.
    bool write_device(std::span<iovec> parts);
    // Writes the run of one flow (TcpRun or UdpRun) that starts at next as
    // one super-packet and moves next past it; false when none starts there
    // or runs of its kind are refused.
    template <typename Run>
    bool write_run(const PacketBufferList& packets, size_t& next, std::atomic<bool>& refused, const char* kind);
    // The exclusion routes and local subnets, looked up before any route of
    // the tunnel exists.
    Plan plan_routes(detail::RtNetlink& netlink, const ChannelStartSettings& settings);
    // Adds the rules that send every look-up to the session's table first;
    // what the session's routes carry and what stays outside.
    detail::SessionRouting lead_lookups_to_the_routes(detail::RtNetlink& netlink, const Plan& plan);
    // Adds the route; a route in its place that goes the same way is left
    // as it is, any other is a conflict (PlatformError).
    void add_route(detail::RtNetlink& netlink, const detail::RouteSpec& route);
    // Puts the rule set in place for the plan (recorded first); takes it
    // away (the record after). tun_vpn_channel_rule_set.cpp.
    void put_rule_set_in_place(const Plan& plan, const ChannelStartSettings& settings);
    void take_rule_set_away() noexcept;
    // Removes what the start added but the rule set: the guard's watch,
    // DNS, rules, routes, addresses; takes the interface down.
    void take_settings_away() noexcept;
    // The rule set's watch could not put it back: the connection ends,
    // unless a stop came meanwhile. On the watch's thread.
    // tun_vpn_channel_rule_set_watch.cpp.
    void rule_set_lost(const std::string& why);
    // The follower heard a change of addresses or links: the local subnets
    // are looked at, and the session follows them. On the follower's
    // thread.
    void local_subnets_changed();
    // Changes the rule set, the routes and the guard's watch as the change
    // says; what ends the session, empty when nothing does.
    std::string follow_subnets(detail::RtNetlink& netlink, const detail::SubnetChange& change);
    // Puts where the links' neighbours are now in the rule set, when it
    // changed.
    void follow_neighbours(detail::RtNetlink& netlink);
    // Has the guard watch the session's routes and rules; returns the
    // watch's number. The routes of what the links keep outside go and come
    // with their link (down, up, removed, made again) or its last address,
    // which the follower hears of (meanwhile the subnet goes through the
    // tunnel, which lets nothing out): the guard holds them only while
    // their link keeps them.
    uint64_t watch_routes(const detail::SessionRouting& session);
    // The guard found a route of the numbered watch lost: the connection
    // ends, unless the watch has ended meanwhile. On the guard's thread.
    void routes_lost(uint64_t watch, const std::string& why);
    // Logs the line and gives it to the notice sink.
    void tell(std::string_view text);
    // The table and priority the session claims, and its routes' metric.
    detail::SessionClaim claim() const;
    // A route without next hop through the device.
    detail::RouteSpec direct_route(const detail::IpAddress& destination, uint8_t prefix_length, int device) const;
    void set_ipv6(bool enabled);
    // Applies the DNS settings; what became of them, in words.
    std::string apply_dns(const ChannelStartSettings& settings);
    bool run_resolvectl(const std::vector<std::string>& arguments);

    TunOptions options_;
    int fd_ = -1;
    std::unique_ptr<OffloadReader> offload_;  // null without offloads
    int index_ = 0;
    std::string name_;
    std::string resolvectl_;
    std::string dns_skip_reason_;  // why DNS is only reported, when resolvectl_ is empty
    std::unique_ptr<Applied> applied_;
    std::unique_ptr<detail::AddedRoutesRecord> record_;
    // Its thread calls back into the channel: the destructor joins it
    // before anything it calls goes.
    std::unique_ptr<detail::RouteGuard> guard_;
    std::unique_ptr<detail::SessionRuleSet> rule_set_;
    // Calls back into the channel too; made last, joined first.
    std::unique_ptr<detail::LocalSubnetFollower> follower_;
    uint64_t watch_ = 0;  // the guard's watch of the running start, 0: none; set by start, stop and the follower
    mutable std::mutex message_lock_;
    std::string error_message_;
    std::string status_line_;  // guarded by message_lock_
};

}  // namespace kovplatform
