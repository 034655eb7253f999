/*
 * Turns one RTM_NEWRULE message into a TableRule, compares such a rule with a RuleSpec, and prints
 * it in the words of "ip rule". parse_rule_message copies the fixed header first, because the
 * family and prefix lengths in it decide how the attributes are read, and then has take_attribute
 * store them one by one. An empty string stands for success along that path; a refusal text ends
 * up in the rule's unreadable field. is() takes an unreadable rule for no match, while text()
 * prints whatever was stored and does not look at that field.
 */
#include "rule_message.h"

#include "netlink_attributes.h"

#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <endian.h>

namespace kovplatform::detail {
namespace {

// Attributes of newer kernels than the headers this is built with know.
constexpr uint16_t kAttributeDscp = 25;              // u8
constexpr uint16_t kAttributeFlowLabel = 26;         // be32
constexpr uint16_t kAttributeFlowLabelMask = 27;     // be32
constexpr uint16_t kAttributeSourcePortMask = 28;    // u16
constexpr uint16_t kAttributeDestinationPortMask = 29;  // u16
constexpr uint16_t kAttributeDscpMask = 30;          // u8

// Eight digits, "0x" and the NUL take 11 bytes at most, so the text is never cut.
std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

std::string protocol_name(uint8_t protocol) {
    switch (protocol) {
    case 1: return "icmp";
    case 6: return "tcp";
    case 17: return "udp";
    case 58: return "ipv6-icmp";
    case 132: return "sctp";
    default: return std::to_string(protocol);
    }
}

// The mask shows for a single port only: 80 to 90 gives "80-90", port 80 with mask 0xfff0 gives
// "80/0xfff0", and port 80 with a full mask gives "80".
std::string ports(const PortRange& range) {
    std::string out = std::to_string(range.first);
    if (range.last != range.first)
        out += "-" + std::to_string(range.last);
    else if (range.mask != 0xFFFF)
        out += "/" + hex(range.mask);
    return out;
}

// A value with its mask, the mask left out when it takes every bit.
std::string masked(uint32_t value, std::optional<uint32_t> mask, uint32_t every, bool in_hex) {
    // The mask is in hexadecimal even where the value is decimal: 8 with mask 0x38 gives "8/0x38".
    std::string out = in_hex ? hex(value) : std::to_string(value);
    if (mask && *mask != every)
        out += "/" + hex(*mask);
    return out;
}

std::string prefix(const std::pair<IpAddress, uint8_t>& value) {
    return value.first.text() + "/" + std::to_string(value.second);
}

// A device name: NUL-terminated within the payload and shorter than
// IFNAMSIZ; nullopt otherwise.
std::optional<std::string> rule_device_name(std::span<const uint8_t> payload) {
    const auto* text = reinterpret_cast<const char*>(payload.data());
    // The search stops at the payload's end, so a missing NUL shows as length == payload.size(),
    // and so does an empty payload (0 == 0). "eth0" with its NUL is 5 bytes with length 4 and
    // passes.
    const size_t length = strnlen(text, payload.size());
    if (length == payload.size() || length >= IFNAMSIZ)
        return std::nullopt;
    return std::string(text, length);
}

// Reads one attribute into the rule; the refusal when it is malformed.
std::string take_attribute(TableRule& rule, uint8_t source_length, uint8_t destination_length, uint16_t type,
                           std::span<const uint8_t> payload) {
    // Needs the family already set in the rule: it decides whether an address is 4 or 16 bytes.
    const size_t size = address_size(rule.rule.family);
    // The attribute holds the bare address; its prefix length comes from the fixed header, which
    // is why the caller passes both lengths in.
    auto address = [&](const char* name, uint8_t length, std::optional<std::pair<IpAddress, uint8_t>>& into) {
        if (payload.size() != size)
            return wrong_size(name, payload.size(), size);
        IpAddress value;
        value.family = rule.rule.family;
        std::memcpy(value.bytes, payload.data(), size);
        if (length > 0)  // else every address: no selector
            into = std::make_pair(value, length);
        return std::string();
    };
    // store runs only once the size is right, so a malformed attribute leaves its field as it was.
    // The value is passed on as the payload holds it; fields in network byte order are converted
    // in their own store.
    auto u32 = [&](const char* name, auto&& store) {
        const std::optional<uint32_t> value = payload_u32(payload);
        if (!value)
            return wrong_size(name, payload.size(), 4);
        store(*value);
        return std::string();
    };
    auto u8 = [&](const char* name, auto&& store) {
        const std::optional<uint8_t> value = payload_u8(payload);
        if (!value)
            return wrong_size(name, payload.size(), 1);
        store(*value);
        return std::string();
    };
    auto range = [&](const char* name, std::optional<PortRange>& into) {
        if (payload.size() != sizeof(fib_rule_port_range))
            return wrong_size(name, payload.size(), sizeof(fib_rule_port_range));
        fib_rule_port_range value;
        // Copied out, since the payload need not be aligned for the struct.
        std::memcpy(&value, payload.data(), sizeof value);
        const uint16_t mask = into ? into->mask : uint16_t{0xFFFF};  // the mask may come first
        into = PortRange{value.start, value.end, mask};
        return std::string();
    };
    auto port_mask = [&](const char* name, std::optional<PortRange>& into) {
        const std::optional<uint16_t> value = payload_u16(payload);
        if (!value)
            return wrong_size(name, payload.size(), 2);
        // The mask came before its range: an entry with default bounds keeps it until range()
        // fills in the ports. With the two working this way, either order gives the same result.
        if (!into)
            into = PortRange{};
        into->mask = *value;
        return std::string();
    };
    auto name = [&](const char* what, std::string& into) {
        const std::optional<std::string> value = rule_device_name(payload);
        if (!value)
            return std::string(what) + " of " + std::to_string(payload.size()) + " bytes is no device name";
        into = *value;
        return std::string();
    };
    switch (type) {
    case FRA_DST: return address("destination", destination_length, rule.destination);
    case FRA_SRC: return address("source", source_length, rule.source);
    case FRA_IIFNAME: return name("input device", rule.input_interface);
    case FRA_OIFNAME: return name("output device", rule.output_interface);
    case FRA_GOTO: return u32("goto target", [&](uint32_t v) { rule.goto_target = v; });
    case FRA_PRIORITY: return u32("priority", [&](uint32_t v) { rule.rule.priority = v; });
    case FRA_FWMARK: return u32("fwmark", [&](uint32_t v) { rule.fwmark = v; });
    case FRA_FWMASK: return u32("fwmark mask", [&](uint32_t v) { rule.fwmask = v; });
    case FRA_FLOW: return u32("realms", [&](uint32_t v) { rule.realms = v; });
    // Replaces the table taken from the header, whose single byte cannot hold an id such as 1000.
    case FRA_TABLE: return u32("table", [&](uint32_t v) { rule.rule.table = v; });
    case FRA_SUPPRESS_PREFIXLEN:
        // The kernel sends -1 as an unsigned number where nothing is suppressed. Any negative
        // value becomes -1, the "not set" that is() and text() test for; 0 is a real limit.
        return u32("suppress_prefixlength", [&](uint32_t v) {
            rule.suppressed_prefix = static_cast<int32_t>(v) < 0 ? -1 : static_cast<int>(v);
        });
    case FRA_SUPPRESS_IFGROUP:
        return u32("suppress_ifgroup", [&](uint32_t v) {
            rule.suppressed_group = static_cast<int32_t>(v) < 0 ? -1 : static_cast<int>(v);
        });
    case FRA_TUN_ID: {
        const std::optional<uint64_t> value = payload_u64(payload);
        if (!value)
            return wrong_size("tun_id", payload.size(), 8);
        // The id travels in network byte order: seven zero bytes and 0x2a are tunnel 42.
        rule.tunnel_id = be64toh(*value);
        return {};
    }
    case FRA_L3MDEV: return u8("l3mdev", [&](uint8_t v) { rule.l3mdev = v != 0; });
    // The value is dropped, yet a payload that is not one byte is still refused.
    case FRA_PROTOCOL: return u8("protocol", [](uint8_t) {});  // who made it, not what it selects
    case FRA_IP_PROTO: return u8("ipproto", [&](uint8_t v) { rule.ip_protocol = v; });
    case FRA_UID_RANGE: {
        if (payload.size() != sizeof(fib_rule_uid_range))
            return wrong_size("uidrange", payload.size(), sizeof(fib_rule_uid_range));
        fib_rule_uid_range value;
        std::memcpy(&value, payload.data(), sizeof value);
        rule.uid_range = std::make_pair(value.start, value.end);
        return {};
    }
    case FRA_SPORT_RANGE: return range("sport", rule.source_ports);
    case FRA_DPORT_RANGE: return range("dport", rule.destination_ports);
    case kAttributeSourcePortMask: return port_mask("sport mask", rule.source_ports);
    case kAttributeDestinationPortMask: return port_mask("dport mask", rule.destination_ports);
    case kAttributeDscp: return u8("dscp", [&](uint8_t v) { rule.dscp = v; });
    case kAttributeDscpMask: return u8("dscp mask", [&](uint8_t v) { rule.dscp_mask = v; });
    case kAttributeFlowLabel:
        return u32("flowlabel", [&](uint32_t v) { rule.flow_label = be32toh(v); });
    case kAttributeFlowLabelMask:
        return u32("flowlabel mask", [&](uint32_t v) { rule.flow_label_mask = be32toh(v); });
    // Padding and retired numbers select nothing; they must not count as unknown, or is() would
    // reject the rule for them.
    case FRA_UNSPEC:
    case FRA_UNUSED2:
    case FRA_UNUSED3:
    case FRA_UNUSED4:
    case FRA_UNUSED5:
    case FRA_PAD: return {};
    default:
        // Kept instead of refused: the rule stays readable, but is() no longer matches it, since
        // the attribute may narrow what the rule selects. text() shows its number.
        rule.unknown_attributes.push_back(type);
        return {};
    }
}

}  // namespace

std::optional<TableRule> parse_rule_message(std::span<const uint8_t> message) {
    TableRule rule;
    const std::optional<MessageParts> parts =
        split_message(message, RTM_NEWRULE, sizeof(fib_rule_hdr), "rule", rule.unreadable);
    // No parts means this is no rule message at all; a rule message that cannot be read is told
    // apart by the text split_message left in unreadable.
    if (!parts)
        return std::nullopt;
    if (!rule.unreadable.empty())
        return rule;
    fib_rule_hdr fixed;
    std::memcpy(&fixed, parts->fixed.data(), sizeof fixed);
    if (fixed.family != AF_INET && fixed.family != AF_INET6)
        return std::nullopt;
    // Set before the attributes are walked, as take_attribute sizes addresses by it.
    rule.rule.family = fixed.family;
    rule.rule.table = fixed.table;
    rule.action = fixed.action;
    rule.tos = fixed.tos;
    rule.inverted = (fixed.flags & FIB_RULE_INVERT) != 0;
    rule.unresolved = (fixed.flags & FIB_RULE_UNRESOLVED) != 0;
    const unsigned bits = static_cast<unsigned>(address_size(fixed.family) * 8);
    // Checked before any address is stored, so no prefix is longer than its address. The larger
    // length is the one named: 33 and 0 in an AF_INET rule give "prefix length 33 of an IPv4
    // rule".
    if (fixed.src_len > bits || fixed.dst_len > bits) {
        rule.unreadable = "prefix length " + std::to_string(std::max(fixed.src_len, fixed.dst_len)) + " of an IPv" +
                          (fixed.family == AF_INET ? "4" : "6") + " rule";
        return rule;
    }
    rule.unreadable = walk_attributes(parts->attributes, [&](uint16_t type, std::span<const uint8_t> payload) {
        return take_attribute(rule, fixed.src_len, fixed.dst_len, type, payload);
    });
    if (!rule.unreadable.empty()) {
        // Names the priority stored by now, which is still the default if FRA_PRIORITY was not
        // taken.
        rule.unreadable = "rule " + std::to_string(rule.rule.priority) + ": " + rule.unreadable;
        return rule;
    }
    // A length of 24 with no FRA_SRC would otherwise pass for a rule that matches all sources.
    // Length 0 without an address is the ordinary "from all" and is accepted.
    if (!rule.source && fixed.src_len)
        rule.unreadable = "rule " + std::to_string(rule.rule.priority) + ": a source length without an address";
    else if (!rule.destination && fixed.dst_len)
        rule.unreadable = "rule " + std::to_string(rule.rule.priority) + ": a destination length without an address";
    return rule;
}

// True only for a plain table lookup with the spec's family, priority and table and nothing that
// narrows it. A selector added to TableRule has to be tested here too, or a narrower rule would
// pass for the wanted one.
bool TableRule::is(const RuleSpec& spec) const {
    return unreadable.empty() && action == FR_ACT_TO_TBL && rule.family == spec.family &&
           rule.priority == spec.priority && rule.table == spec.table && !inverted && !source && !destination &&
           tos == 0 && !dscp && !dscp_mask && !flow_label && !flow_label_mask && !fwmark && !fwmask && input_interface.empty() && output_interface.empty() && !uid_range &&
           !ip_protocol && !source_ports && !destination_ports && !tunnel_id && !realms && !l3mdev &&
           suppressed_prefix < 0 && suppressed_group < 0 && unknown_attributes.empty();
}

// Selectors come first, then the action, then the suppressors. What is not set is left out, so a
// rule for all sources has no "from" at all.
std::string TableRule::text() const {
    std::string out = "priority " + std::to_string(rule.priority);
    auto add = [&](const std::string& words) { out += " " + words; };
    if (inverted)
        add("not");
    if (source)
        add("from " + prefix(*source));
    if (destination)
        add("to " + prefix(*destination));
    if (tos) {
        char text[8];
        std::snprintf(text, sizeof text, "0x%02x", tos);
        add(std::string("tos ") + text);
    }
    // A mask can be there without its value, which then prints as 0. DSCP has 6 bits and the flow
    // label below 20, so 0x3F and 0xFFFFF are their full masks.
    if (dscp || dscp_mask)
        add("dscp " + masked(dscp.value_or(0), dscp_mask, 0x3F, false));
    if (flow_label || flow_label_mask)
        add("flowlabel " + masked(flow_label.value_or(0), flow_label_mask, 0xFFFFF, true));
    if (fwmark || fwmask)
        add("fwmark " + masked(fwmark.value_or(0), fwmask, 0xFFFFFFFFu, true));
    if (!input_interface.empty())
        add("iif " + input_interface);
    if (!output_interface.empty())
        add("oif " + output_interface);
    if (uid_range)
        add("uidrange " + std::to_string(uid_range->first) + "-" + std::to_string(uid_range->second));
    if (ip_protocol)
        add("ipproto " + protocol_name(*ip_protocol));
    if (source_ports)
        add("sport " + ports(*source_ports));
    if (destination_ports)
        add("dport " + ports(*destination_ports));
    if (tunnel_id)
        add("tun_id " + std::to_string(*tunnel_id));
    if (realms) {
        // The source realm is in the upper half, the destination realm in the lower: 0x000A0014
        // gives "realms 10/20", and 0x14 gives "realms 20".
        const uint32_t from = *realms >> 16, to = *realms & 0xFFFFu;
        add("realms " + (from ? std::to_string(from) + "/" : std::string()) + std::to_string(to));
    }
    for (const uint16_t type : unknown_attributes)
        add("attribute " + std::to_string(type));
    if (l3mdev)
        add("l3mdev");
    switch (action) {
    case FR_ACT_TO_TBL:
        // An l3mdev rule takes its table from the device, so with no table of its own there is no
        // lookup to name.
        if (!l3mdev || rule.table != RT_TABLE_UNSPEC)
            add("lookup " + table_name(rule.table));
        break;
    // Without a stored target only the bare word is printed.
    case FR_ACT_GOTO: add(goto_target ? "goto " + std::to_string(*goto_target) : std::string("goto")); break;
    case FR_ACT_NOP: add("nop"); break;
    case FR_ACT_BLACKHOLE: add("blackhole"); break;
    case FR_ACT_UNREACHABLE: add("unreachable"); break;
    case FR_ACT_PROHIBIT: add("prohibit"); break;
    default: add("action " + std::to_string(action)); break;
    }
    // 0 has to be printed: it suppresses default routes, while -1 means no limit.
    if (suppressed_prefix >= 0)
        add("suppress_prefixlength " + std::to_string(suppressed_prefix));
    if (suppressed_group >= 0)
        add("suppress_ifgroup " + std::to_string(suppressed_group));
    return out;
}

}  // namespace kovplatform::detail
