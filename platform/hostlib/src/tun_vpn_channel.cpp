#include "kovplatform/tun_vpn_channel.h"

#include "added_routes_record.h"
#include "full_tunnel.h"
#include "local_subnets.h"
#include "own_subnets.h"
#include "tun_vpn_channel_applied.h"
#include "route_detours.h"
#include "route_guard.h"
#include "session_rule_set.h"
#include "unrecorded_leftovers.h"
#include "kovplatform/interface_gone.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/printable_text.h"
#include "kovplatform/tun_offload.h"
#include "rtnetlink.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <mutex>
#include <string>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kovplatform {

using detail::AddedRoutesRecord;
using detail::IpAddress;
using detail::NetlinkError;
using detail::RouteGuard;
using detail::RouteSpec;
using detail::RtNetlink;
using detail::RuleSpec;
using detail::SessionRouting;
using detail::TableRoute;

namespace {

std::string find_resolvectl(const std::string& configured) {
    if (!configured.empty())
        return access(configured.c_str(), X_OK) == 0 ? configured : std::string();
    for (const char* candidate : {"/usr/bin/resolvectl", "/bin/resolvectl"})
        if (access(candidate, X_OK) == 0)
            return candidate;
    return {};
}

// True when this process's network namespace is not the system's (PID 1's):
// the system resolver knows only the links of its own namespace, and an
// interface index of ours may name another link there, so the system's
// resolvectl is left alone (a resolvectl the caller names is still run).
// When PID 1's namespace cannot be read, the system's is taken to be the
// kernel's first one, whose inode number is fixed.
bool in_network_namespace_of_its_own() {
    constexpr ino_t kFirstNetworkNamespaceInode = 0xEFFFFFF9;
    struct stat own{}, system{};
    if (stat("/proc/self/ns/net", &own) != 0)
        return false;
    if (stat("/proc/1/ns/net", &system) == 0)
        return own.st_dev != system.st_dev || own.st_ino != system.st_ino;
    return own.st_ino != kFirstNetworkNamespaceInode;
}

// A domain name as resolvectl takes it: labels of letters, digits, '-' and
// '_' between dots, none empty or starting with '-', at most 253 characters.
// Anything else (an option such as "--interface", blanks, control
// characters) never reaches its command line.
bool is_domain_name(std::string_view name) {
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    if (name.empty() || name.size() > 253)
        return false;
    size_t label = 0;
    for (size_t k = 0; k <= name.size(); ++k) {
        if (k == name.size() || name[k] == '.') {
            if (label == 0 || label > 63)
                return false;
            label = 0;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(name[k]);
        if (!std::isalnum(c) && c != '-' && c != '_')
            return false;
        if (label == 0 && c == '-')
            return false;
        ++label;
    }
    return true;
}

// What a refused /dev/net/tun means for the user, after the system's text:
// what the TUN channel needs (no other channel carries traffic).
std::string tun_refusal(const std::string& operation, int error) {
    std::string text = operation + ": " + std::strerror(error);
    if (error == EACCES || error == EPERM)
        text += " (the TUN channel needs root, or CAP_NET_ADMIN and a /dev/net/tun this user may open)";
    else if (error == ENOENT)
        text += " (this system has no /dev/net/tun: load the tun module, or make the device node)";
    else if (error == ENXIO || error == ENODEV)
        text += " (the kernel offers no TUN devices: load the tun module)";
    return text;
}

// Errors after which the interface will never carry a packet again.
bool interface_gone(int error, bool reading) {
    return error == EBADFD || error == ENODEV || error == ENXIO || error == EBADF || (reading && error == EIO);
}

IpAddress parse_or_throw(const std::string& text) {
    std::optional<IpAddress> address = IpAddress::parse(text);
    if (!address)
        throw PlatformError(kErrorInvalidArg, "not an address: \"" + text + "\"");
    return *address;
}

// The routes that stand for one inclusion route: a default route becomes
// its two halves.
// Whether the tunnel has an address of the family.
bool carries(const std::vector<IpAddress>& addresses, int family) {
    return std::any_of(addresses.begin(), addresses.end(),
                       [&](const IpAddress& address) { return address.family == family; });
}

// What the status line says of the networks of a family the tunnel cannot
// carry ("; IPv6 networks held back, the gateway gives no IPv6 address:
// 2001:db8:8::/64"), for a family not held back whole (whose own words say
// more); empty when there are none.
std::string held_networks_text(const std::vector<detail::Prefix>& held, const std::vector<int>& families_held) {
    constexpr size_t kNamed = 4;
    std::string text;
    for (const int family : {AF_INET, AF_INET6}) {
        if (std::find(families_held.begin(), families_held.end(), family) != families_held.end())
            continue;
        std::vector<std::string> named;
        size_t count = 0;
        for (const detail::Prefix& prefix : held)
            if (prefix.first.family == family && ++count <= kNamed)
                named.push_back(detail::prefix_text(prefix));
        if (count == 0)
            continue;
        const char* name = family == AF_INET ? "IPv4" : "IPv6";
        text += std::string("; ") + name + " networks held back, the gateway gives no " + name + " address:";
        for (size_t i = 0; i < named.size(); ++i)
            text += (i == 0 ? " " : ", ") + named[i];
        if (count > kNamed)
            text += " and " + std::to_string(count - kNamed) + " more";
    }
    return text;
}

std::vector<std::pair<IpAddress, uint8_t>> inclusion_prefixes(const VpnRoute& route) {
    IpAddress address = parse_or_throw(route.address).masked(route.prefix_length);
    if (route.prefix_length != 0)
        return {{address, route.prefix_length}};
    IpAddress upper = address;
    upper.bytes[0] = 0x80;
    return {{address, 1}, {upper, 1}};
}

}  // namespace

TunVpnChannel::TunVpnChannel(Options options, TunOptions tun_options)
    : VpnChannel(std::move(options)), options_(std::move(tun_options)),
      applied_(std::make_unique<Applied>()) {
    if (options_.interface_name.empty() || options_.interface_name.size() >= IFNAMSIZ)
        throw PlatformError(kErrorInvalidArg, "bad interface name \"" + options_.interface_name + "\"");
    auto log = [this](std::string_view text) { log_diagnostic_message(text); };
    // A killed run's rule set, which held the VPN's networks back since, is
    // the user's to know of when it goes, and so is a record of that run
    // that cannot be read (the log has its own line).
    auto lifted = [this](std::string_view line) {
        if (options_.notice)
            options_.notice(line);
    };
    if (!options_.record_path.empty() || !options_.dead_records.empty() || options_.earlier_runs_dead) {
        // What a killed earlier run left goes before anything is added:
        // what its record names, then what is known as the session's own
        // without a record (one cut short, emptied, or kept aside by an
        // earlier start).
        RtNetlink netlink;
        std::vector<std::string> records = {options_.record_path};
        records.insert(records.end(), options_.dead_records.begin(), options_.dead_records.end());
        for (const std::string& record : records)
            if (const std::string table = AddedRoutesRecord::remove_leftovers(record, netlink, log, lifted);
                !table.empty())
                lifted(detail::SessionRuleSet::lifted_line(table));
        if (options_.earlier_runs_dead)
            if (const std::string line = detail::lift_unrecorded_leftovers(netlink, claim(), log); !line.empty())
                lifted(line);
    }
    RouteGuard::Callbacks callbacks;
    callbacks.restored = [this](std::string_view text) {
        log_diagnostic_message(text);
        if (options_.notice)
            options_.notice(text);
    };
    callbacks.lost = [this](uint64_t watch, const std::string& why) { routes_lost(watch, why); };
    callbacks.log = log;
    detail::SessionRuleSet::Keeping keeping;
    keeping.restored = callbacks.restored;
    keeping.lost = [this](const std::string& why) { rule_set_lost(why); };
    keeping.lifted = lifted;
    guard_ = std::make_unique<RouteGuard>(std::move(callbacks));
    rule_set_ = std::make_unique<detail::SessionRuleSet>(log, std::move(keeping));
    fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
        const int error = errno;
        throw PlatformError(error == EACCES || error == EPERM ? kErrorAccessDenied : kErrorFail,
                            tun_refusal("open /dev/net/tun", error));
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI | (options_.offloads ? IFF_VNET_HDR : 0);
    std::strncpy(request.ifr_name, options_.interface_name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd_, TUNSETIFF, &request) != 0) {
        const int error = errno;
        ::close(fd_);
        throw PlatformError(error == EACCES || error == EPERM ? kErrorAccessDenied : kErrorFail,
                            tun_refusal("create TUN interface " + options_.interface_name, error));
    }
    name_ = request.ifr_name;
    if (options_.offloads)
        set_offloads();
    index_ = static_cast<int>(if_nametoindex(name_.c_str()));
    if (index_ == 0) {
        int error = errno;
        ::close(fd_);
        errno = error;
        throw_errno("index of " + name_);
    }
    record_ = std::make_unique<AddedRoutesRecord>(options_.record_path, log);
    record_->set_interface(name_);
    if (!options_.use_resolvectl)
        dns_skip_reason_ = "resolvectl not used";
    else if (options_.resolvectl_path.empty() && in_network_namespace_of_its_own())
        dns_skip_reason_ = "the interface is in a network namespace of its own";
    else if ((resolvectl_ = find_resolvectl(options_.resolvectl_path)).empty())
        dns_skip_reason_ = "resolvectl not available";
    // Last: its thread calls into the channel, which is whole by now.
    follower_ = std::make_unique<detail::LocalSubnetFollower>([this] { local_subnets_changed(); }, log);
}

TunVpnChannel::~TunVpnChannel() {
    stop();
    // The guard's and the follower's threads may be ending the connection
    // still: they are joined while everything they call is there.
    follower_.reset();
    guard_.reset();
    ::close(fd_);  // a TUN interface that is not persistent goes with its descriptor
    record_->discard();
}

void TunVpnChannel::log_diagnostic_message(std::string_view message) {
    if (options_.diagnostic_log) {
        options_.diagnostic_log(message);
        return;
    }
    std::string line = "channel " + name_ + ": " + printable_text(message) + "\n";
    fputs(line.c_str(), stderr);
}

void TunVpnChannel::tell(std::string_view text) {
    log_diagnostic_message(text);
    if (options_.notice)
        options_.notice(text);
}

void TunVpnChannel::set_error_message(std::string_view message) {
    {
        std::lock_guard guard(message_lock_);
        error_message_ = std::string(message);
    }
    log_diagnostic_message("error message: " + std::string(message));
}

std::string TunVpnChannel::error_message() const {
    std::lock_guard guard(message_lock_);
    return error_message_;
}

std::string TunVpnChannel::take_error_message() {
    std::lock_guard guard(message_lock_);
    return std::exchange(error_message_, std::string());
}

std::string TunVpnChannel::status_line() const {
    std::unique_lock guard(message_lock_);
    std::string line = status_line_;
    guard.unlock();
    return line.empty() ? line : line + rule_set_absence_text();
}

// What reads through the device's offloads keep: the super-packet being
// cut (TCP or UDP), and a descriptor that stays readable while segments of it wait, so
// that a reader polling interface_fd() comes back for them.
struct TunVpnChannel::OffloadReader {
    std::mutex lock;  // reads are one at a time
    std::vector<uint8_t> staging;
    TcpSegmenter tcp;
    UdpSegmenter udp;
    int readiness = -1;  // epoll of the device and waiting
    int waiting = -1;    // eventfd, readable while segments wait
    bool signalled = false;
    // Set when the device refused a run of the kind: such packets go one
    // by one from then on.
    std::atomic<bool> tcp_runs_refused{false};
    std::atomic<bool> udp_runs_refused{false};

    ~OffloadReader() {
        if (readiness >= 0)
            ::close(readiness);
        if (waiting >= 0)
            ::close(waiting);
    }
    bool pending() const { return tcp.pending() || udp.pending(); }
    void signal_waiting(bool segments_wait) {
        if (segments_wait == signalled)
            return;
        uint64_t value = 1;
        const ssize_t done = segments_wait ? ::write(waiting, &value, sizeof value)
                                           : ::read(waiting, &value, sizeof value);
        signalled = done == static_cast<ssize_t>(sizeof value) ? segments_wait : signalled;
    }
};

// The device gives super-packets and partial checksums; without the
// offloads (an old kernel) the header still comes, with plain packets.
void TunVpnChannel::set_offloads() {
    auto reader = std::make_unique<OffloadReader>();
    reader->readiness = epoll_create1(EPOLL_CLOEXEC);
    reader->waiting = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event device{EPOLLIN, {}};
    device.data.fd = fd_;
    epoll_event waiting{EPOLLIN, {}};
    waiting.data.fd = reader->waiting;
    if (reader->readiness < 0 || reader->waiting < 0 || epoll_ctl(reader->readiness, EPOLL_CTL_ADD, fd_, &device) != 0 ||
        epoll_ctl(reader->readiness, EPOLL_CTL_ADD, reader->waiting, &waiting) != 0) {
        const int error = errno;
        ::close(fd_);
        errno = error;
        throw_errno("offload readiness of " + name_);
    }
    // UDP segmentation (TUN_F_USO4 and TUN_F_USO6, both or neither) is
    // newer than the others; a kernel without it refuses the whole set.
    constexpr unsigned kUso = 0x20 | 0x40;
    const unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
    if (ioctl(fd_, TUNSETOFFLOAD, offloads | kUso) != 0) {
        const int refusal = errno;
        if (ioctl(fd_, TUNSETOFFLOAD, offloads) == 0)
            log_diagnostic_message("the device takes no UDP segmentation (" + std::string(std::strerror(refusal)) +
                                   "): one UDP packet per read");
        else
            log_diagnostic_message("the device takes no offloads (" + std::string(std::strerror(errno)) +
                                   "): one packet per read");
    }
    offload_ = std::move(reader);
}

int TunVpnChannel::interface_fd() const {
    return offload_ ? offload_->readiness : fd_;
}

bool TunVpnChannel::read_device(std::span<iovec> parts, size_t& length) {
    for (;;) {
        ssize_t n = ::readv(fd_, parts.data(), static_cast<int>(parts.size()));
        if (n >= 0) {
            length = static_cast<size_t>(n);
            return n > 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        if (interface_gone(errno, true))
            throw InterfaceGone(name_);
        throw_errno("read from " + name_);
    }
}

bool TunVpnChannel::read_plain_packet(PacketBuffer& buffer) {
    iovec part{buffer.data(), buffer.capacity()};
    size_t length = 0;
    if (!read_device({&part, 1}, length))
        return false;
    buffer.set_length(length);
    return true;
}

bool TunVpnChannel::next_segment(PacketBuffer& buffer) {
    const std::span<uint8_t> out{buffer.data(), buffer.capacity()};
    buffer.set_length(offload_->tcp.pending() ? offload_->tcp.next(out) : offload_->udp.next(out));
    offload_->signal_waiting(offload_->pending());
    return buffer.length() != 0;
}

namespace {

// Loads the super-packet into the cutter of its kind; an empty text when
// its segments are pending and fit a buffer of capacity bytes.
template <typename Segmenter>
std::string load_super_packet(Segmenter& segmenter, const TunPacketHeader& header, std::span<const uint8_t> packet,
                              size_t capacity) {
    std::string refused = segmenter.load(header, packet);
    if (refused.empty() && segmenter.largest_segment() > capacity) {
        refused = "segments of " + std::to_string(segmenter.largest_segment()) + " bytes are longer than a buffer";
        segmenter = Segmenter();
    }
    return refused;
}

}  // namespace

// A packet goes into the buffer as read; a super-packet spills over into
// the staging area, is made whole there and is cut into the segments that
// this and the next reads give.
bool TunVpnChannel::read_interface_packet(PacketBuffer& buffer) {
    if (!offload_)
        return read_plain_packet(buffer);
    std::lock_guard reading(offload_->lock);
    if (offload_->pending())
        return next_segment(buffer);
    const size_t capacity = buffer.capacity();
    std::vector<uint8_t>& staging = offload_->staging;
    if (staging.size() < capacity + 65536)
        staging.resize(capacity + 65536);
    for (;;) {
        TunPacketHeader header;
        iovec parts[3] = {{&header, sizeof header},
                          {buffer.data(), capacity},
                          {staging.data() + capacity, staging.size() - capacity}};
        size_t read = 0;
        if (!read_device(parts, read))
            return false;
        if (read < sizeof header)
            continue;
        const size_t length = read - sizeof header;
        if ((header.gso_type & static_cast<uint8_t>(~kTunGsoEcn)) == kTunGsoNone) {
            if (length > capacity) {
                log_diagnostic_message("packet of " + std::to_string(length) + " bytes from " + name_ +
                                       " dropped: longer than a buffer");
                continue;
            }
            buffer.set_length(length);
            if (header.flags & kTunNeedsChecksum) {
                const std::string refused =
                    complete_tun_checksum(buffer.bytes(), header.checksum_start, header.checksum_offset);
                if (!refused.empty()) {
                    log_diagnostic_message("packet from " + name_ + " dropped: " + refused);
                    continue;
                }
            }
            return true;
        }
        std::memcpy(staging.data(), buffer.data(), std::min(length, capacity));
        const std::span<const uint8_t> whole{staging.data(), length};
        const std::string refused = header.gso_type == kTunGsoUdpL4
                                        ? load_super_packet(offload_->udp, header, whole, capacity)
                                        : load_super_packet(offload_->tcp, header, whole, capacity);
        if (!refused.empty()) {
            log_diagnostic_message("super-packet from " + name_ + " dropped: " + refused);
            continue;
        }
        return next_segment(buffer);
    }
}

bool TunVpnChannel::write_device(std::span<iovec> parts) {
    for (;;) {
        ssize_t n = ::writev(fd_, parts.data(), static_cast<int>(parts.size()));
        if (n >= 0)
            return true;
        if (errno == EINTR)
            continue;
        if (interface_gone(errno, false))
            throw InterfaceGone(name_);
        return false;
    }
}

void TunVpnChannel::write_interface_packet(const PacketBuffer& buffer) {
    static const TunPacketHeader plain;  // one whole packet, checksums complete
    iovec parts[2] = {{const_cast<TunPacketHeader*>(&plain), sizeof plain},
                      {const_cast<uint8_t*>(buffer.data()), buffer.length()}};
    const int first = offload_ ? 0 : 1;
    if (!write_device({parts + first, parts + 2}))
        throw_errno("write to " + name_);
}

// A run goes as the device header, the run's headers and each packet's
// payload in one write; a run the device refuses goes again packet by
// packet, so that only a packet it refuses itself is lost, and runs of its
// kind are not tried again.
template <typename Run>
bool TunVpnChannel::write_run(const PacketBufferList& packets, size_t& next, std::atomic<bool>& refused,
                              const char* kind) {
    if (refused.load(std::memory_order_relaxed))
        return false;
    Run run;
    size_t end = next + 1;
    if (run.open(packets.at(next)->bytes()))
        while (end < packets.size() && run.join(packets.at(end)->bytes()))
            ++end;
    if (end == next + 1)
        return false;
    TunPacketHeader device;
    uint8_t headers[Run::kMaxHeaders];
    iovec parts[2 + Run::kMaxPackets];
    parts[0] = {&device, sizeof device};
    parts[1] = {headers, run.headers(device, headers)};
    for (size_t i = next; i < end; ++i) {
        std::span<const uint8_t> payload = run.payload(packets.at(i)->bytes());
        parts[2 + i - next] = {const_cast<uint8_t*>(payload.data()), payload.size()};
    }
    if (write_device({parts, 2 + end - next})) {
        next = end;
        return true;
    }
    const int refusal = errno;
    if (!refused.exchange(true))
        log_diagnostic_message(name_ + " refused a run of " + std::to_string(end - next) + " " + kind + " packets (" +
                               std::strerror(refusal) + "): they go one by one");
    for (; next < end; ++next)
        write_interface_packet(*packets.at(next));
    return true;
}

void TunVpnChannel::write_interface_packets(const PacketBufferList& packets, size_t& next) {
    if (!offload_) {
        VpnChannel::write_interface_packets(packets, next);
        return;
    }
    while (next < packets.size()) {
        if (write_run<TcpRun>(packets, next, offload_->tcp_runs_refused, "TCP") ||
            write_run<UdpRun>(packets, next, offload_->udp_runs_refused, "UDP"))
            continue;
        write_interface_packet(*packets.at(next));
        ++next;
    }
}

void TunVpnChannel::add_route(RtNetlink& netlink, const RouteSpec& route) {
    if (!netlink.add_route(route)) {
        // Another route holds the place. Through the same device it carries
        // the traffic the same way; through another the tunnel would not.
        std::optional<TableRoute> holder = netlink.route_at(route);
        if (holder && holder->type == RTN_UNICAST && holder->route.output_interface == route.output_interface) {
            log_diagnostic_message("route " + route.text() + " exists already; left as it is");
            return;
        }
        std::string held_by;
        if (holder) {
            const std::string what = holder->holder();
            held_by = what.rfind("interface ", 0) == 0 ? " on " + what : " (" + what + ")";
        }
        throw PlatformError(kErrorFail, "route " + route.destination.text() + "/" +
                                            std::to_string(route.prefix_length) + " exists already" + held_by);
    }
    applied_->routes.push_back(route);
    if (route.output_interface != index_)
        record_->add(route);  // would outlive the process; the interface's own go with it
}

void TunVpnChannel::routes_lost(uint64_t watch, const std::string& why) {
    // Asked under the lock that start and stop hold: the guard itself is
    // not touched from its own thread (the destructor may be letting it go).
    terminate_connection_if(why, [&] { return watch_ != 0 && watch_ == watch; });
}

// Turns the interface's IPv6 off or on; it is off without IPv6 addresses,
// so that the kernel's own IPv6 (link-local address, router solicitations)
// never enters the tunnel.
void TunVpnChannel::set_ipv6(bool enabled) {
    const std::string path = "/proc/sys/net/ipv6/conf/" + name_ + "/disable_ipv6";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT)
        return;  // a kernel without IPv6
    const char* value = enabled ? "0\n" : "1\n";
    const bool ok = fd >= 0 && ::write(fd, value, 2) == 2;
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    if (!ok)
        throw PlatformError(kErrorFail, std::string("cannot turn IPv6 ") + (enabled ? "on" : "off") + " on " +
                                            name_ + ": " + std::strerror(error));
}

detail::SessionClaim TunVpnChannel::claim() const {
    return {options_.route_table, options_.rule_priority, options_.route_metric};
}

RouteSpec TunVpnChannel::direct_route(const IpAddress& destination, uint8_t prefix_length, int device) const {
    RouteSpec route;
    route.destination = destination;
    route.prefix_length = prefix_length;
    route.output_interface = device;
    route.metric = options_.route_metric;
    route.table = options_.route_table;
    return route;
}

TunVpnChannel::Plan TunVpnChannel::plan_routes(RtNetlink& netlink, const ChannelStartSettings& settings) {
    Plan plan;
    for (const auto* list : {&settings.ipv4_addresses, &settings.ipv6_addresses})
        if (*list)
            for (const std::string& text : **list)
                plan.addresses.push_back(parse_or_throw(text));
    // The networks of a family the tunnel has no address of are held back:
    // no route takes them into the tunnel, and the rule set drops them.
    for (const auto* routes : {&settings.routes.ipv4_inclusion_routes, &settings.routes.ipv6_inclusion_routes})
        for (const VpnRoute& route : *routes)
            for (const auto& inclusion : inclusion_prefixes(route))
                (carries(plan.addresses, inclusion.first.family) ? plan.inclusions : plan.held_networks)
                    .push_back(inclusion);
    std::vector<int> outer_devices;
    auto plan_exclusions = [&](const std::vector<VpnRoute>& routes) {
        for (const VpnRoute& route : routes) {
            IpAddress address = parse_or_throw(route.address);
            std::optional<RouteSpec> way = netlink.lookup_route(address);
            if (!way || way->output_interface == index_) {
                log_diagnostic_message("exclusion route " + route.address + "/" +
                                       std::to_string(route.prefix_length) +
                                       " skipped: no route outside the tunnel");
                continue;
            }
            RouteSpec exclusion = *way;
            exclusion.destination = address.masked(route.prefix_length);
            exclusion.prefix_length = route.prefix_length;
            exclusion.metric = options_.route_metric;
            exclusion.table = options_.route_table;
            plan.exclusions.push_back(exclusion);
            plan.excluded.emplace_back(exclusion.destination, exclusion.prefix_length);
            if (std::find(outer_devices.begin(), outer_devices.end(), way->output_interface) == outer_devices.end())
                outer_devices.push_back(way->output_interface);
        }
    };
    plan_exclusions(settings.routes.ipv4_exclusion_routes);
    plan_exclusions(settings.routes.ipv6_exclusion_routes);
    plan.held_back = detail::held_back_families(plan.inclusions);
    plan.sources.outer_devices = outer_devices;
    plan.sources.local = settings.routes.exclude_local_subnets;
    plan.sources.outer_links = detail::outer_links(netlink, outer_devices, index_, options_.route_table);
    plan.subnets = detail::subnets_outside(netlink, plan.sources, plan.inclusions, &plan.refused_subnets);
    plan.neighbours = detail::link_neighbours(netlink, index_);
    plan.local_subnets = detail::local_outside(plan.subnets, plan.inclusions);
    for (const detail::LocalSubnet& subnet : plan.subnets) {
        // The session's table is looked up first: the subnet needs a
        // route of its own there to stay on its device.
        plan.exclusions.push_back(direct_route(subnet.prefix.first, subnet.prefix.second, subnet.device));
    }
    return plan;
}

SessionRouting TunVpnChannel::lead_lookups_to_the_routes(RtNetlink& netlink, const Plan& plan) {
    SessionRouting session;
    session.tunnel = index_;
    session.table = options_.route_table;
    session.priority = options_.rule_priority;
    // What lies outside: the exclusions, and the local subnets and the own
    // links' less the narrower networks (not their routes, which hold them
    // whole).
    session.outside = plan.local_subnets;
    session.outside.insert(session.outside.end(), plan.excluded.begin(), plan.excluded.end());
    session.own = applied_->routes;
    for (const RouteSpec& route : applied_->routes)
        if (route.output_interface == index_)
            session.networks.emplace_back(route.destination, route.prefix_length);
    for (const int family : {AF_INET, AF_INET6}) {
        if (std::none_of(applied_->routes.begin(), applied_->routes.end(),
                         [&](const RouteSpec& route) { return route.destination.family == family; }))
            continue;
        const RuleSpec rule{family, options_.rule_priority, options_.route_table};
        if (!netlink.add_rule(rule))  // made by another program since the start looked
            throw PlatformError(kErrorFail, "priority " + std::to_string(rule.priority) + " is in use: rule \"" +
                                                rule.text() + "\" is another program's");
        applied_->rules.push_back(rule);
        record_->add(rule);
    }
    return session;
}

void TunVpnChannel::check_can_start() {
    RtNetlink netlink;
    if (const std::string user = detail::find_other_user(netlink, claim());
        !user.empty())
        throw PlatformError(kErrorFail, user);
    // A VRF device's rule ahead of the session's takes every network to the
    // device's table, and the kernel cannot be asked where that leads: the
    // start would refuse it, only after the logins. (One that selects some
    // destinations only is left to the start, which knows the networks.)
    for (const int family : {AF_INET, AF_INET6})
        for (const detail::TableRule& rule : netlink.rules(family))
            if (rule.l3mdev && rule.rule.priority < options_.rule_priority && (!rule.destination || rule.inverted))
                throw PlatformError(kErrorFail, "the VPN's networks may go around the tunnel: the kernel cannot be "
                                                "asked where rule \"" + rule.text() + "\" (a VRF device's) sends them");
    detail::SessionRuleSet::check_available(detail::SessionRuleSet::table_name(name_));
}

void TunVpnChannel::apply_start(const ChannelStartSettings& settings) {
    try {
        RtNetlink netlink;
        // The table and the priority are the session's alone: what another
        // program keeps there would be taken over, or take the traffic.
        if (const std::string user = detail::find_other_user(netlink, claim());
            !user.empty())
            throw PlatformError(kErrorFail, user);
        const Plan plan = plan_routes(netlink, settings);
        for (const std::string& line : plan.refused_subnets)
            tell(line);
        put_rule_set_in_place(plan, settings);  // before any route: nothing goes around the tunnel meanwhile
        set_ipv6(settings.ipv6_addresses && !settings.ipv6_addresses->empty());
        netlink.set_link(index_, true, settings.mtu);
        applied_->link_up = true;
        auto assign = [&](const std::optional<std::vector<std::string>>& list, uint8_t prefix) {
            if (!list)
                return;
            for (const std::string& text : *list) {
                IpAddress address = parse_or_throw(text);
                netlink.add_address(index_, address, prefix);
                applied_->addresses.emplace_back(address, prefix);
            }
        };
        assign(settings.ipv4_addresses, 32);
        assign(settings.ipv6_addresses, 128);

        for (const RouteSpec& exclusion : plan.exclusions)
            add_route(netlink, exclusion);
        auto include = [&](const std::vector<VpnRoute>& routes) {
            for (const VpnRoute& route : routes) {
                for (const auto& inclusion : inclusion_prefixes(route)) {
                    if (!carries(plan.addresses, inclusion.first.family)) {
                        log_diagnostic_message("inclusion route " + detail::prefix_text(inclusion) +
                                               " held back: the tunnel has no address of its family");
                        continue;
                    }
                    // Named, not bound: the lambda below captures them.
                    const auto& prefix = inclusion.first;
                    const auto length = inclusion.second;
                    if (const detail::LocalSubnet* holder = detail::left_to_local({prefix, length}, plan.subnets)) {
                        log_diagnostic_message("inclusion route " + prefix.text() + "/" + std::to_string(length) +
                                               " skipped: " +
                                               (holder->own ? "the part of the same prefix of " +
                                                                  detail::own_subnet_text(*holder) + ","
                                                            : std::string("the local subnet of the same prefix")) +
                                               " holds it");
                        continue;
                    }
                    add_route(netlink, direct_route(prefix, length, index_));
                }
            }
        };
        include(settings.routes.ipv4_inclusion_routes);
        include(settings.routes.ipv6_inclusion_routes);
        const SessionRouting session = lead_lookups_to_the_routes(netlink, plan);
        if (const std::string detour = detail::find_detour(netlink, session); !detour.empty())
            throw PlatformError(kErrorFail, detour);
        if (settings.interface_id)
            log_diagnostic_message("interface id given; this channel does not use it");
        if (settings.optional_transport)
            log_diagnostic_message("optional transport given; only the main one carries packets");
        watch_ = watch_routes(session);
        applied_->session = session;
        applied_->follow_subnets = true;
        std::string line = name_;
        for (const auto& [address, prefix] : applied_->addresses)
            line += " " + address.text() + "/" + std::to_string(prefix);
        line += ", MTU " + std::to_string(settings.mtu) + "; " + apply_dns(settings);
        for (const int family : plan.held_back)
            line += family == AF_INET6 ? "; IPv6 held back: the tunnel takes all IPv4 and no IPv6"
                                       : "; IPv4 held back: the tunnel takes all IPv6 and no IPv4";
        line += held_networks_text(plan.held_networks, plan.held_back);
        std::lock_guard guard(message_lock_);
        status_line_ = line;
    } catch (...) {
        apply_stop();
        throw;
    }
}

std::string TunVpnChannel::apply_dns(const ChannelStartSettings& settings) {
    if (!settings.domain_names || settings.domain_names->domain_names.empty())
        return "no DNS settings";
    std::vector<std::string> servers;
    std::vector<std::string> domains;
    bool every_name = false;
    for (const VpnDomainNameInfo& info : settings.domain_names->domain_names) {
        if (info.name == ".")
            every_name = true;
        else if (is_domain_name(info.name))
            domains.push_back("~" + info.name);
        else
            log_diagnostic_message("DNS domain refused, not a domain name: \"" + printable_text(info.name, 256) +
                                   "\"");
        if (info.dns_servers)
            for (const std::string& server : *info.dns_servers)  // addresses: the start checked them
                if (std::find(servers.begin(), servers.end(), server) == servers.end())
                    servers.push_back(server);
    }
    if (every_name)
        domains.push_back("~.");
    std::string summary = "servers";
    for (const std::string& server : servers)
        summary += " " + server;
    summary += servers.empty() ? " (none)" : "";
    summary += ", domains";
    for (const std::string& domain : domains)
        summary += " " + domain;
    if (resolvectl_.empty()) {
        std::string text = "DNS not applied (" + dns_skip_reason_ + "): " + summary;
        log_diagnostic_message(text);
        return text;
    }
    applied_->dns = true;
    bool ok = true;
    if (!servers.empty()) {
        std::vector<std::string> args{"dns", name_};
        args.insert(args.end(), servers.begin(), servers.end());
        ok = run_resolvectl(args) && ok;
    }
    if (!domains.empty()) {
        std::vector<std::string> args{"domain", name_};
        args.insert(args.end(), domains.begin(), domains.end());
        ok = run_resolvectl(args) && ok;
    }
    ok = run_resolvectl({"default-route", name_, every_name ? "yes" : "no"}) && ok;
    std::string text = std::string(ok ? "DNS applied: " : "DNS partly applied: ") + summary;
    log_diagnostic_message(text);
    return text;
}

// Runs resolvectl with an argument vector (no shell) and waits for it.
bool TunVpnChannel::run_resolvectl(const std::vector<std::string>& arguments) {
    std::vector<std::string> storage;
    storage.reserve(arguments.size() + 1);
    storage.push_back(resolvectl_);
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, resolvectl_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    std::string command = resolvectl_;
    for (const std::string& argument : arguments)
        command += " " + argument;
    if (rc != 0) {
        log_diagnostic_message("cannot run " + command + ": " + std::strerror(rc));
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        log_diagnostic_message(command + " failed");
        return false;
    }
    return true;
}

void TunVpnChannel::apply_stop() noexcept {
    take_settings_away();
    take_rule_set_away();  // last: nothing went around the tunnel while the routes went
    // What stays is the interface, which goes with the process: a process
    // that ends at once now (a second Ctrl-C while logging out) leaves no
    // record behind.
    record_->discard_if_clear();
}

void TunVpnChannel::take_settings_away() noexcept {
    // Before anything is removed: what the stop removes is not put back.
    guard_->unwatch();
    watch_ = 0;
    applied_->follow_subnets = false;
    {
        std::lock_guard guard(message_lock_);
        status_line_.clear();
    }
    try {
        if (applied_->dns) {
            run_resolvectl({"revert", name_});
            applied_->dns = false;
        }
        RtNetlink netlink;
        for (auto rule = applied_->rules.rbegin(); rule != applied_->rules.rend(); ++rule) {
            try {
                netlink.delete_rule(*rule);
                record_->remove(*rule);
            } catch (const NetlinkError& error) {
                if (error.error_number() == ENOENT)
                    record_->remove(*rule);
                else
                    log_diagnostic_message("cannot remove rule \"" + rule->text() + "\": " + error.what());
            }
        }
        applied_->rules.clear();
        for (auto route = applied_->routes.rbegin(); route != applied_->routes.rend(); ++route) {
            try {
                netlink.delete_route(*route);
                record_->remove(*route);
            } catch (const NetlinkError& error) {
                if (error.error_number() == ESRCH || error.error_number() == ENODEV)
                    record_->remove(*route);  // gone already (with its device)
                else
                    log_diagnostic_message("cannot remove route " + route->text() + ": " + error.what());
            } catch (const PlatformError& error) {
                log_diagnostic_message("cannot remove route " + route->text() + ": " + error.what());
            }
        }
        applied_->routes.clear();
        for (auto it = applied_->addresses.rbegin(); it != applied_->addresses.rend(); ++it) {
            try {
                netlink.delete_address(index_, it->first, it->second);
            } catch (const PlatformError& error) {
                log_diagnostic_message("cannot remove address " + it->first.text() + ": " +
                                       error.what());
            }
        }
        applied_->addresses.clear();
        if (applied_->link_up) {
            netlink.set_link(index_, false, std::nullopt);
            applied_->link_up = false;
        }
    } catch (const std::exception& error) {
        log_diagnostic_message(std::string("stop of ") + name_ + " incomplete: " + error.what());
    }
}

}  // namespace kovplatform
