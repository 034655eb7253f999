#include "local_subnets.h"

#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "kovplatform/platform_error.h"

namespace kovplatform::detail {
namespace {

bool contains(const std::vector<LocalSubnet>& list, const LocalSubnet& subnet) {
    return std::find(list.begin(), list.end(), subnet) != list.end();
}

}  // namespace

bool same_prefix(const Prefix& a, const Prefix& b) {
    return a.second == b.second && a.first.family == b.first.family &&
           std::memcmp(a.first.bytes, b.first.bytes, sizeof a.first.bytes) == 0;
}

std::string prefix_text(const Prefix& prefix) { return prefix.first.text() + "/" + std::to_string(prefix.second); }

std::string LocalSubnet::text() const {
    char name[IF_NAMESIZE] = {};
    const std::string on = if_indextoname(static_cast<unsigned>(device), name) ? name : std::to_string(device);
    return prefix_text(prefix) + " on " + on;
}

bool operator==(const LocalSubnet& a, const LocalSubnet& b) {
    return a.device == b.device && same_prefix(a.prefix, b.prefix);
}

bool inside(const Prefix& prefix, const Prefix& subnet) {
    if (prefix.first.family != subnet.first.family || prefix.second < subnet.second)
        return false;
    const IpAddress masked = prefix.first.masked(subnet.second);
    const IpAddress base = subnet.first.masked(subnet.second);
    return std::memcmp(masked.bytes, base.bytes, sizeof masked.bytes) == 0;
}

// Private, shared (carrier-grade NAT) and link-local IPv4; unique-local and
// link-local IPv6.
const std::vector<Prefix>& local_ranges() {
    static const std::vector<Prefix> ranges = [] {
        std::vector<Prefix> out;
        for (const auto& [text, length] : {std::pair{"10.0.0.0", 8}, std::pair{"172.16.0.0", 12},
                                           std::pair{"192.168.0.0", 16}, std::pair{"100.64.0.0", 10},
                                           std::pair{"169.254.0.0", 16}, std::pair{"fc00::", 7},
                                           std::pair{"fe80::", 10}})
            out.emplace_back(*IpAddress::parse(text), static_cast<uint8_t>(length));
        return out;
    }();
    return ranges;
}

bool is_local_range(const Prefix& prefix) {
    const std::vector<Prefix>& ranges = local_ranges();
    return std::any_of(ranges.begin(), ranges.end(), [&](const Prefix& range) { return inside(prefix, range); });
}

std::vector<Prefix> local_part(const Prefix& subnet) {
    if (is_local_range(subnet))
        return {subnet};
    std::vector<Prefix> part;
    for (const Prefix& range : local_ranges())
        if (inside(range, subnet))
            part.push_back(range);
    return part;
}

std::vector<LocalSubnet> local_subnets(RtNetlink& netlink, const std::vector<int>& devices,
                                       std::vector<std::string>* refused) {
    std::vector<LocalSubnet> out;
    std::vector<LocalSubnet> seen;
    for (const int device : devices) {
        for (const auto& [address, length] : netlink.interface_addresses(device)) {
            const bool link_local =
                address.family == AF_INET6 && address.bytes[0] == 0xfe && (address.bytes[1] & 0xc0) == 0x80;
            if (link_local || length == 0 || length >= (address.family == AF_INET ? 32 : 128))
                continue;
            const LocalSubnet subnet{{address.masked(length), length}, device};
            if (contains(seen, subnet))
                continue;
            seen.push_back(subnet);
            const std::vector<Prefix> part = local_part(subnet.prefix);
            if (refused && !(part.size() == 1 && same_prefix(part.front(), subnet.prefix))) {
                std::string line = "local subnet " + subnet.text();
                if (part.empty()) {
                    line += " is no local network's range: it goes through the tunnel";
                } else {
                    line += " reaches beyond the local networks' ranges: only";
                    for (size_t k = 0; k < part.size(); ++k)
                        line += (k ? ", " : " ") + prefix_text(part[k]);
                    line += " of it stay outside the tunnel";
                }
                refused->push_back(line);
            }
            for (const Prefix& prefix : part)
                if (const LocalSubnet local{prefix, device}; !contains(out, local))
                    out.push_back(local);
        }
    }
    return out;
}

bool left_to_local(const Prefix& inclusion, const std::vector<LocalSubnet>& subnets) {
    return std::any_of(subnets.begin(), subnets.end(),
                       [&](const LocalSubnet& subnet) { return same_prefix(inclusion, subnet.prefix); });
}

namespace {

// The prefix without those of cut that lie inside it, as prefixes: each
// half that holds a cut is halved again.
void carve(const Prefix& prefix, const std::vector<Prefix>& cut, std::vector<Prefix>& out) {
    if (std::any_of(cut.begin(), cut.end(), [&](const Prefix& piece) { return inside(prefix, piece); }))
        return;
    if (std::none_of(cut.begin(), cut.end(), [&](const Prefix& piece) { return inside(piece, prefix); })) {
        out.push_back(prefix);
        return;
    }
    const uint8_t length = static_cast<uint8_t>(prefix.second + 1);
    Prefix upper{prefix.first.masked(prefix.second), length};
    upper.first.bytes[prefix.second / 8] |= static_cast<uint8_t>(0x80u >> (prefix.second % 8));
    carve({prefix.first.masked(prefix.second), length}, cut, out);
    carve(upper, cut, out);
}

}  // namespace

std::vector<Prefix> local_outside(const std::vector<LocalSubnet>& subnets, const std::vector<Prefix>& inclusions) {
    std::vector<Prefix> out;
    for (const LocalSubnet& subnet : subnets) {
        std::vector<Prefix> narrower;
        for (const Prefix& inclusion : inclusions)
            if (inclusion.second > subnet.prefix.second && inside(inclusion, subnet.prefix))
                narrower.push_back(inclusion);
        carve(subnet.prefix, narrower, out);
    }
    return out;
}

SubnetChange subnet_change(const std::vector<Prefix>& inclusions, const std::vector<LocalSubnet>& before,
                           const std::vector<LocalSubnet>& now) {
    SubnetChange change;
    for (const LocalSubnet& subnet : before)
        if (!contains(now, subnet))
            change.gone.push_back(subnet);
    for (const LocalSubnet& subnet : now)
        if (!contains(before, subnet))
            change.added.push_back(subnet);
    for (const Prefix& inclusion : inclusions) {
        const bool was_out = left_to_local(inclusion, before);
        const bool is_out = left_to_local(inclusion, now);
        if (is_out && !was_out)
            change.left_out.push_back(inclusion);
        else if (was_out && !is_out)
            change.back.push_back(inclusion);
    }
    return change;
}

LocalSubnetFollower::LocalSubnetFollower(std::function<void()> changed, Log log)
    : changed_(std::move(changed)), log_(std::move(log)), thread_([this] { run(); }) {}

LocalSubnetFollower::~LocalSubnetFollower() {
    stop_.set();
    thread_.join();
}

void LocalSubnetFollower::run() {
    Event* events[] = {&stop_};
    for (;;) {
        pollfd socket{monitor_.fd(), POLLIN, 0};
        if (wait_events_and_sockets(events, 1, &socket, 1, kInfinite) == 0)
            return;
        try {
            if (socket.revents && monitor_.drain())
                changed_();
        } catch (const PlatformError& error) {
            log_(std::string("the local subnets cannot be followed: ") + error.what());
            stop_.wait();
            return;
        }
    }
}

}  // namespace kovplatform::detail
