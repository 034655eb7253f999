#include "local_subnets.h"

#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "kovplatform/platform_error.h"

namespace kovplatform::detail {
namespace {

bool inside_any(const Prefix& prefix, const std::vector<LocalSubnet>& subnets) {
    return std::any_of(subnets.begin(), subnets.end(),
                       [&](const LocalSubnet& subnet) { return inside(prefix, subnet.prefix); });
}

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

std::vector<LocalSubnet> local_subnets(RtNetlink& netlink, const std::vector<int>& devices) {
    std::vector<LocalSubnet> out;
    for (const int device : devices) {
        for (const auto& [address, length] : netlink.interface_addresses(device)) {
            const bool link_local =
                address.family == AF_INET6 && address.bytes[0] == 0xfe && (address.bytes[1] & 0xc0) == 0x80;
            if (link_local || length == 0 || length >= (address.family == AF_INET ? 32 : 128))
                continue;
            const LocalSubnet subnet{{address.masked(length), length}, device};
            if (!contains(out, subnet))
                out.push_back(subnet);
        }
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
        const bool was_out = inside_any(inclusion, before);
        const bool is_out = inside_any(inclusion, now);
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
