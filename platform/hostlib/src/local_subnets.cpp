/*
 * Works out which parts of the machine's subnets stay outside the tunnel, words that for the user,
 * and follows changes. Link addresses are grouped into subnets by link_subnets(), each with the
 * LAN-sized parts to keep, and local_subnets() flattens these into one list. That list is then set
 * against the VPN's inclusions: local_outside() cuts the narrower ones out, and subnet_change()
 * compares an earlier list with a later one. LocalSubnetFollower runs a thread that calls back
 * when its monitor reports a change, so that the caller can compute the list again.
 */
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

namespace {

// " on v0": the link's name as it was looked up, else its name now, or its
// number when it has none.
std::string on_device(const std::string& known, int device) {
    if (!known.empty())
        return " on " + known;
    char name[IF_NAMESIZE] = {};
    return std::string(" on ") + (if_indextoname(static_cast<unsigned>(device), name) ? name : std::to_string(device));
}

}  // namespace

std::string LocalSubnet::text() const { return prefix_text(prefix) + on_device(name, device); }

std::string LocalSubnet::subnet_text() const {
    // Family 0 marks an entry that carries no whole subnet; its own prefix is named instead.
    return prefix_text(subnet.first.family ? subnet : prefix) + on_device(name, device);
}

bool operator==(const LocalSubnet& a, const LocalSubnet& b) {
    // The name is left out on purpose of identity: subnet_change() relies on this to report a
    // renamed link as renamed, not as gone and added.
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

uint8_t lan_length(int family) { return family == AF_INET ? 24 : 64; }

std::optional<Prefix> lan_part(const IpAddress& address, uint8_t length) {
    const uint8_t kept = std::max(length, lan_length(address.family));
    const Prefix part{address.masked(kept), kept};
    if (!is_local_range(part))
        return std::nullopt;
    return part;
}

namespace {

// "A", "A, B": the prefixes' texts, each with its prefix when it holds one
// of within ("the rest of A").
std::string listed(const std::vector<Prefix>& prefixes, const std::vector<Prefix>& within = {}) {
    std::string text;
    for (const Prefix& prefix : prefixes) {
        const bool holds =
            std::any_of(within.begin(), within.end(), [&](const Prefix& k) { return inside(k, prefix); });
        text += (text.empty() ? "" : ", ") + std::string(holds ? "the rest of " : "") + prefix_text(prefix);
    }
    return text;
}

const char* verb(const std::vector<Prefix>& subjects, const char* one, const char* more) {
    return subjects.size() == 1 ? one : more;
}

}  // namespace

std::string narrower_text(const std::vector<Prefix>& kept, const std::vector<Prefix>& inclusions) {
    std::vector<Prefix> narrower;
    for (const Prefix& inclusion : inclusions)
        for (const Prefix& part : kept)
            if (inclusion.second > part.second && inside(inclusion, part))
                narrower.push_back(inclusion);
    return narrower.empty() ? std::string() : " less the VPN's narrower " + listed(narrower);
}

std::string narrowed_line(const std::string& subject, const Prefix& subnet, const std::vector<Prefix>& kept,
                          const std::vector<Prefix>& inclusions) {
    // The whole subnet stays outside, so nothing was narrowed and there is no line to tell.
    if (kept.size() == 1 && same_prefix(kept.front(), subnet))
        return {};
    // What of each inclusion lies in the subnet (the narrower of the two),
    // where it is not inside what stays outside, each once and none inside
    // another.
    std::vector<Prefix> going;
    for (const Prefix& inclusion : inclusions) {
        if (!inside(inclusion, subnet) && !inside(subnet, inclusion))
            continue;
        const Prefix& overlap = inclusion.second >= subnet.second ? inclusion : subnet;
        const bool stays =
            std::any_of(kept.begin(), kept.end(), [&](const Prefix& part) { return inside(overlap, part); });
        const bool listed_already =
            std::any_of(going.begin(), going.end(), [&](const Prefix& entry) { return inside(overlap, entry); });
        if (stays || listed_already)
            continue;
        going.erase(std::remove_if(going.begin(), going.end(), [&](const Prefix& entry) { return inside(entry, overlap); }),
                    going.end());
        going.push_back(overlap);
    }
    // No inclusion reaches past the kept parts, so the tunnel takes nothing that needs telling
    // here.
    if (going.empty())
        return {};
    std::string line = subject;
    // Nothing is kept when no address of the subnet gave a part in a local range. The wording then
    // depends on whether the subnet was already LAN-sized or wider.
    if (kept.empty()) {
        line += subnet.second >= lan_length(subnet.first.family)
                    ? " is no local network's range: "
                    : " is wider than a LAN, and no local network's range around the machine's address: ";
        if (going.size() == 1 && same_prefix(going.front(), subnet))
            return line + "all of it goes through the tunnel";
        return line + listed(going) + " of it " + verb(going, "goes", "go") + " through the tunnel";
    }
    line += " is wider than a LAN: only " + listed(kept) + narrower_text(kept, inclusions);
    return line + " " + verb(kept, "stays", "stay") + " outside the tunnel, " + listed(going, kept) + " " +
           verb(going, "goes", "go") + " through it";
}

std::string narrowed_subnet_line(const LocalSubnet& subnet, const std::vector<Prefix>& kept,
                                 const std::vector<Prefix>& inclusions) {
    return narrowed_line("local subnet " + subnet.text(), subnet.prefix, kept, inclusions);
}

bool names_a_subnet(const IpAddress& address, uint8_t length) {
    // Matches fe80::/10: the first byte is 0xfe and the top two bits of the second are 10. IPv4
    // link-local addresses are not excluded here.
    const bool link_local = address.family == AF_INET6 && address.bytes[0] == 0xfe && (address.bytes[1] & 0xc0) == 0x80;
    return !link_local && length != 0 && length < (address.family == AF_INET ? 32 : 128);
}

std::vector<LinkSubnet> link_subnets(const std::vector<LinkAddress>& addresses) {
    // Each subnet once, with what of it stays outside for each address in it.
    std::vector<LinkSubnet> found;
    for (const LinkAddress& address : addresses) {
        if (!names_a_subnet(address.address, address.prefix_length))
            continue;
        const Prefix subnet{address.address.masked(address.prefix_length), address.prefix_length};
        // The device is part of the key, so one subnet reached over two links gives two entries.
        auto entry = std::find_if(found.begin(), found.end(), [&](const LinkSubnet& seen) {
            return seen.device == address.device && same_prefix(seen.subnet, subnet);
        });
        // The entry is made before lan_part() is asked, so a subnet that keeps nothing is still
        // returned and can be told to the user.
        if (entry == found.end())
            entry = found.insert(found.end(), {subnet, address.device, {}});
        const std::optional<Prefix> part = lan_part(address.address, address.prefix_length);
        std::vector<Prefix>& kept = entry->kept;
        if (part && std::none_of(kept.begin(), kept.end(), [&](const Prefix& k) { return same_prefix(k, *part); }))
            kept.push_back(*part);
    }
    return found;
}

std::vector<LocalSubnet> kept_parts(const LinkSubnet& link, bool own) {
    std::vector<LocalSubnet> parts;
    for (const Prefix& part : link.kept)
        parts.push_back({part, link.device, own, link.subnet});
    return parts;
}

std::vector<LocalSubnet> local_subnets(RtNetlink& netlink, const std::vector<int>& devices,
                                       const std::vector<Prefix>& inclusions, std::vector<std::string>* told) {
    std::vector<LinkAddress> addresses;
    for (const int device : devices)
        for (const auto& [address, length] : netlink.interface_addresses(device))
            addresses.push_back({device, address, length});
    std::vector<LocalSubnet> out;
    for (const LinkSubnet& link : link_subnets(addresses)) {
        // A null told means that the caller wants no lines; the returned list is the same either
        // way.
        if (told)
            if (std::string line = narrowed_subnet_line({link.subnet, link.device}, link.kept, inclusions);
                !line.empty())
                told->push_back(std::move(line));
        for (const LocalSubnet& local : kept_parts(link, false))
            if (!contains(out, local))
                out.push_back(local);
    }
    return out;
}

const LocalSubnet* left_to_local(const Prefix& inclusion, const std::vector<LocalSubnet>& subnets) {
    const auto holder = std::find_if(subnets.begin(), subnets.end(),
                                     [&](const LocalSubnet& subnet) { return same_prefix(inclusion, subnet.prefix); });
    return holder == subnets.end() ? nullptr : &*holder;
}

namespace {

// The prefix without those of cut that lie inside it, as prefixes: each
// half that holds a cut is halved again.
void carve(const Prefix& prefix, const std::vector<Prefix>& cut, std::vector<Prefix>& out) {
    // A cut that holds the whole prefix leaves nothing of it. Testing this first also ends the
    // recursion at the cut itself, so the length never passes the family's width.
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
    for (const LocalSubnet& subnet : now) {
        // Equality ignores the name, so a match can still differ in it; kept is the earlier entry
        // with the earlier name.
        const auto kept = std::find(before.begin(), before.end(), subnet);
        if (kept == before.end())
            change.added.push_back(subnet);
        else if (kept->name != subnet.name)
            change.renamed.push_back(subnet);
    }
    for (const Prefix& inclusion : inclusions) {
        // Judged by prefix alone, whatever the link: a subnet that moves to another device is in
        // gone and added, but its inclusion is in neither left_out nor back.
        const bool was_out = left_to_local(inclusion, before) != nullptr;
        const bool is_out = left_to_local(inclusion, now) != nullptr;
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
    // The stop must be set before the join, or the thread would wait on. The join also waits for a
    // running callback, so the follower must not be destroyed from inside changed_.
    stop_.set();
    thread_.join();
}

void LocalSubnetFollower::run() {
    Event* events[] = {&stop_};
    for (;;) {
        pollfd socket{monitor_.fd(), POLLIN, 0};
        // Index 0 is the stop event, the only one in the list; other results go on to the socket.
        if (wait_events_and_sockets(events, 1, &socket, 1, kInfinite) == 0)
            return;
        try {
            // The callback runs on this thread, and changes that arrive meanwhile are not drained
            // until it returns.
            if (socket.revents && monitor_.drain())
                changed_();
        } catch (const PlatformError& error) {
            // A PlatformError from the callback ends the following just as one from the monitor
            // does. It is logged once, and the thread then idles until the destructor stops it.
            log_(std::string("the local subnets cannot be followed: ") + error.what());
            stop_.wait();
            return;
        }
    }
}

}  // namespace kovplatform::detail
