// Policy rules as the kernel lists them, read into every selector and
// written out as "ip rule add" takes them; malformed messages refused with
// their reason, without reading past them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <endian.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "netlink_message_builder.h"
#include "rule_message.h"

using kovplatform::detail::parse_rule_message;
using kovplatform::detail::RuleSpec;
using kovplatform::detail::TableRule;
using kovtest::NetlinkMessage;

namespace {

// A rule message's start: the family, the prefix lengths, the TOS, the
// action and the flags in the fixed part; the priority and the table as the
// kernel gives them for every rule.
NetlinkMessage rule(uint8_t family, uint8_t action, uint32_t priority, uint32_t table = 0, uint8_t src_len = 0,
                    uint8_t dst_len = 0, uint8_t tos = 0, uint32_t flags = 0) {
    // Without further attributes the message has 60 bytes: 16 of netlink header, 12 of fixed part,
    // and four attributes that take 8 each, the one-byte protocol being padded. The lengths in the
    // malformed cases count on this.
    fib_rule_hdr header{};
    header.family = family;
    header.src_len = src_len;
    header.dst_len = dst_len;
    header.tos = tos;
    // As in a route message, a table above 255 does not fit the fixed part, which then holds
    // RT_TABLE_COMPAT while FRA_TABLE has the whole number.
    header.table = table < 256 ? static_cast<uint8_t>(table) : static_cast<uint8_t>(RT_TABLE_COMPAT);
    header.action = action;
    header.flags = flags;
    NetlinkMessage message(RTM_NEWRULE, header);
    // All ones in FRA_SUPPRESS_PREFIXLEN means that nothing is suppressed, so it must not appear
    // in the text or count as a selector. A test that wants suppression adds the attribute again,
    // and the later value holds.
    message.value<uint32_t>(FRA_TABLE, table).value<uint32_t>(FRA_SUPPRESS_PREFIXLEN, 0xFFFFFFFFu);
    // The priority goes in before anything a test adds, so a reason found in an added attribute
    // can already name the rule, as in "rule 100: ...".
    message.value<uint8_t>(FRA_PROTOCOL, 0).value<uint32_t>(FRA_PRIORITY, priority);
    return message;
}

std::vector<uint8_t> address(int family, const char* text) {
    std::vector<uint8_t> bytes(family == AF_INET ? 4 : 16);
    EXPECT_EQ(inet_pton(family, text, bytes.data()), 1) << text;
    return bytes;
}

// Adds only the address. Its prefix length is in the fixed part and must be passed to rule() to
// match, otherwise the two disagree.
NetlinkMessage& with_address(NetlinkMessage& message, uint16_t type, int family, const char* text) {
    const std::vector<uint8_t> bytes = address(family, text);
    return message.attribute(type, bytes.data(), bytes.size());
}

// Gives no value for a message that is not an IPv4 or IPv6 rule, and a value with its unreadable
// field filled for a rule that is malformed.
std::optional<TableRule> parse(const std::vector<uint8_t>& message) {
    return kovtest::parse_exactly(parse_rule_message, message);
}

// Shared by two tests: text is the rule as written out in the one and the reason for refusal in
// the other.
struct TextCase {
    const char* what;
    std::vector<uint8_t> message;
    std::string text;
};

TEST(RuleMessage, EverySelectorIsNamedAsIpRuleAddTakesIt) {
    std::vector<TextCase> cases;
    cases.push_back({"the session's own", rule(AF_INET, FR_ACT_TO_TBL, 7270, 7270).bytes(), "priority 7270 lookup 7270"});
    // A user range is written with both ends even when they are equal, unlike a port range, where
    // 443 to 443 becomes plain "443".
    cases.push_back({"uidrange",
                     rule(AF_INET, FR_ACT_TO_TBL, 100, 4242).value(FRA_UID_RANGE, fib_rule_uid_range{1000, 1000}).bytes(),
                     "priority 100 uidrange 1000-1000 lookup 4242"});
    {
        // Every selector at once fixes the order in which they are written, which need not be the
        // order of the attributes. The two prefix lengths, the TOS and the inversion come from the
        // fixed part, the inversion as "not" before the first selector.
        NetlinkMessage m = rule(AF_INET, FR_ACT_TO_TBL, 100, RT_TABLE_MAIN, 24, 12, 0x10, FIB_RULE_INVERT);
        with_address(m, FRA_SRC, AF_INET, "10.1.0.0");
        with_address(m, FRA_DST, AF_INET, "172.16.0.0");
        m.value<uint32_t>(FRA_FWMARK, 1).value<uint32_t>(FRA_FWMASK, 0xFF).text(FRA_IIFNAME, "lo").text(FRA_OIFNAME, "v0");
        m.value(FRA_UID_RANGE, fib_rule_uid_range{1000, 2000}).value<uint8_t>(FRA_IP_PROTO, 6);
        m.value(FRA_SPORT_RANGE, fib_rule_port_range{1000, 2000}).value(FRA_DPORT_RANGE, fib_rule_port_range{443, 443});
        // The tunnel id travels in network byte order, so htobe64(7) must be read back as 7. The
        // realms share one number: 2 in the upper 16 bits and 3 in the lower give "2/3".
        m.value<uint64_t>(FRA_TUN_ID, htobe64(7)).value<uint32_t>(FRA_FLOW, 2u << 16 | 3u);
        // rule() has already written a prefix length of all ones, so this message holds the
        // attribute twice and the 8 has to replace the first value.
        m.value<uint32_t>(FRA_SUPPRESS_PREFIXLEN, 8).value<uint32_t>(FRA_SUPPRESS_IFGROUP, 3);
        cases.push_back({"every selector", m.bytes(),
                         "priority 100 not from 10.1.0.0/24 to 172.16.0.0/12 tos 0x10 fwmark 0x1/0xff iif lo oif v0 "
                         "uidrange 1000-2000 ipproto tcp sport 1000-2000 dport 443 tun_id 7 realms 2/3 lookup main "
                         "suppress_prefixlength 8 suppress_ifgroup 3"});
    }
    {
        // A goto rule names the priority it jumps to in place of a table, so the text has no
        // "lookup" although the message still carries table 0.
        NetlinkMessage m = rule(AF_INET, FR_ACT_GOTO, 100, 0, 0, 24);
        with_address(m, FRA_DST, AF_INET, "10.8.5.0").value<uint32_t>(FRA_GOTO, 32766);
        cases.push_back({"goto", m.bytes(), "priority 100 to 10.8.5.0/24 goto 32766"});
    }
    // Attribute 29 is the mask for the destination port. With all 16 bits set it narrows nothing
    // and is left out of the text, so the port reads the same as without it.
    cases.push_back({"goto on protocol and port, the port's mask as the kernel gives it",
                     rule(AF_INET, FR_ACT_GOTO, 100)
                         .value<uint32_t>(FRA_GOTO, 32766)
                         .value(FRA_DPORT_RANGE, fib_rule_port_range{9, 9})
                         .value<uint16_t>(29, 0xFFFF)
                         .value<uint8_t>(FRA_IP_PROTO, 17)
                         .bytes(),
                     "priority 100 ipproto udp dport 9 goto 32766"});
    // The mask comes before the port it applies to, so the two can be joined only once both are
    // read. The port is written in decimal and its mask in hex: 0x1200 is 4608, giving
    // "4608/0xff00".
    cases.push_back({"a port under a mask, the mask first",
                     rule(AF_INET, FR_ACT_TO_TBL, 100, 5)
                         .value<uint16_t>(28, 0xFF00)
                         .value(FRA_SPORT_RANGE, fib_rule_port_range{0x1200, 0x1200})
                         .bytes(),
                     "priority 100 sport 4608/0xff00 lookup 5"});
    cases.push_back({"blackhole", rule(AF_INET, FR_ACT_BLACKHOLE, 100).bytes(), "priority 100 blackhole"});
    cases.push_back({"unreachable", rule(AF_INET6, FR_ACT_UNREACHABLE, 100).bytes(), "priority 100 unreachable"});
    cases.push_back({"prohibit", rule(AF_INET, FR_ACT_PROHIBIT, 100).bytes(), "priority 100 prohibit"});
    cases.push_back({"nop", rule(AF_INET, FR_ACT_NOP, 100).bytes(), "priority 100 nop"});
    cases.push_back({"an action of its own", rule(AF_INET, 42, 100).bytes(), "priority 100 action 42"});
    // The action is a table look-up with table 0, but the flag decides: the text says "l3mdev" and
    // no "lookup".
    cases.push_back({"l3mdev", rule(AF_INET, FR_ACT_TO_TBL, 1000).value<uint8_t>(FRA_L3MDEV, 1).bytes(),
                     "priority 1000 l3mdev"});
    // 70000 is lost in the fixed part, so the text is right only if the table is taken from
    // FRA_TABLE.
    cases.push_back({"a table beyond the fixed part's", rule(AF_INET, FR_ACT_TO_TBL, 100, 70000).bytes(),
                     "priority 100 lookup 70000"});
    cases.push_back({"the local and default tables",
                     rule(AF_INET6, FR_ACT_TO_TBL, 0, RT_TABLE_LOCAL).bytes(), "priority 0 lookup local"});
    // A mask of all ones is left out, where the 0xFF of the case with every selector is written
    // after a slash.
    cases.push_back({"a mark without a mask of its own",
                     rule(AF_INET, FR_ACT_TO_TBL, 100, RT_TABLE_DEFAULT)
                         .value<uint32_t>(FRA_FWMARK, 0xCA6C)
                         .value<uint32_t>(FRA_FWMASK, 0xFFFFFFFFu)
                         .bytes(),
                     "priority 100 fwmark 0xca6c lookup default"});
    {
        NetlinkMessage m = rule(AF_INET6, FR_ACT_TO_TBL, 100, 5, 64);
        with_address(m, FRA_SRC, AF_INET6, "fd00::");
        // Attribute 25 gives "dscp 10" and attribute 30 adds nothing to the text with the value it
        // has here.
        m.value<uint8_t>(25, 10).value<uint8_t>(30, 0x3F);
        // The flow label and its mask are in network byte order, like the tunnel id, and both are
        // written in hex.
        m.value<uint32_t>(26, htobe32(0x12345)).value<uint32_t>(27, htobe32(0xFFFF0));
        cases.push_back({"IPv6 with DSCP and flow label", m.bytes(),
                         "priority 100 from fd00::/64 dscp 10 flowlabel 0x12345/0xffff0 lookup 5"});
    }
    // An unknown attribute is named by its number instead of being dropped, since it may narrow
    // the rule in a way the text would otherwise hide. The padding and unused attributes of the
    // next case say nothing about the rule and leave no trace.
    cases.push_back({"an attribute this client does not know",
                     rule(AF_INET, FR_ACT_TO_TBL, 100, 5).attribute(40, {1, 2, 3}).bytes(),
                     "priority 100 attribute 40 lookup 5"});
    cases.push_back({"the padding and unused attributes",
                     rule(AF_INET, FR_ACT_TO_TBL, 100, 5).attribute(FRA_PAD, {}).attribute(FRA_UNUSED2, {9}).bytes(),
                     "priority 100 lookup 5"});
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<TableRule> parsed = parse(c.message);
        ASSERT_TRUE(parsed.has_value());
        // Checked before the text, so that a refused message fails with its reason and not just
        // with a text that differs.
        EXPECT_EQ(parsed->unreadable, "");
        EXPECT_EQ(parsed->text(), c.text);
    }
}

// Only the rule a start adds is the session's: any selector, inversion or
// other action makes another program's.
TEST(RuleMessage, OnlyTheRuleASessionAddsIsTakenForIt) {
    // Priority and table are both 7270. Each message in the list below differs from the rule in
    // one point, so each shows that this point alone is enough to tell them apart.
    const RuleSpec own{AF_INET, 7270, 7270};
    EXPECT_TRUE(parse(rule(AF_INET, FR_ACT_TO_TBL, 7270, 7270).bytes())->is(own));
    // Presence counts, not the value: a user range of 0 to 0, a suppressed prefix length of 0 and
    // an unknown attribute without any bytes all make it another rule.
    const std::vector<std::vector<uint8_t>> others = {
        rule(AF_INET6, FR_ACT_TO_TBL, 7270, 7270).bytes(),
        rule(AF_INET, FR_ACT_TO_TBL, 7271, 7270).bytes(),
        rule(AF_INET, FR_ACT_TO_TBL, 7270, 7271).bytes(),
        rule(AF_INET, FR_ACT_GOTO, 7270, 7270).bytes(),
        rule(AF_INET, FR_ACT_TO_TBL, 7270, 7270, 0, 0, 0, FIB_RULE_INVERT).bytes(),
        rule(AF_INET, FR_ACT_TO_TBL, 7270, 7270, 0, 0, 0x10).bytes(),
        rule(AF_INET, FR_ACT_TO_TBL, 7270, 7270).value<uint32_t>(FRA_FWMARK, 1).bytes(),
        rule(AF_INET, FR_ACT_TO_TBL, 7270, 7270).value(FRA_UID_RANGE, fib_rule_uid_range{0, 0}).bytes(),
        rule(AF_INET, FR_ACT_TO_TBL, 7270, 7270).value<uint32_t>(FRA_SUPPRESS_PREFIXLEN, 0).bytes(),
        rule(AF_INET, FR_ACT_TO_TBL, 7270, 7270).value<uint8_t>(FRA_L3MDEV, 1).bytes(),
        rule(AF_INET, FR_ACT_TO_TBL, 7270, 7270).attribute(40, {}).bytes(),
    };
    for (const std::vector<uint8_t>& message : others) {
        const std::optional<TableRule> parsed = parse(message);
        // Makes sure the message was taken for a rule, so that the refusal below comes from the
        // comparison.
        ASSERT_TRUE(parsed.has_value());
        EXPECT_FALSE(parsed->is(own)) << parsed->text();
    }
}

// The reasons show the order of the checks. Lengths of the whole message and of the prefixes are
// tested first and name no rule, while faults in the attributes come after the priority was read
// and begin with "rule 100:".
TEST(RuleMessage, MalformedMessagesAreRefusedWithTheirReason) {
    // Four letters and no zero byte after them: read as a C string, this name would run on into
    // whatever follows.
    std::vector<uint8_t> name_without_end = rule(AF_INET, FR_ACT_TO_TBL, 100, 5).attribute(FRA_IIFNAME, {'e', 't', 'h', '0'}).bytes();
    NetlinkMessage long_name = rule(AF_INET, FR_ACT_TO_TBL, 100, 5);
    // The name has 17 characters and its zero byte makes 18. A Linux device name has room for 16
    // with the zero byte included.
    long_name.text(FRA_OIFNAME, "a-name-of-sixteen");
    // The length of 24 says that a destination follows, and the three bytes given then fall one
    // short of an IPv4 address.
    NetlinkMessage short_address = rule(AF_INET, FR_ACT_TO_TBL, 100, 5, 0, 24);
    short_address.attribute(FRA_DST, {10, 8, 5});
    const std::vector<uint8_t> whole = rule(AF_INET, FR_ACT_TO_TBL, 100, 5).bytes();
    const std::vector<TextCase> cases = {
        {"shorter than its fixed part", rule(AF_INET, FR_ACT_TO_TBL, 100).bytes(NLMSG_HDRLEN + 4),
         "rule message of length 20 in 60 bytes"},
        {"longer than the bytes", rule(AF_INET, FR_ACT_TO_TBL, 100).bytes(400), "rule message of length 400 in 60 bytes"},
        {"an attribute shorter than its header", rule(AF_INET, FR_ACT_TO_TBL, 100).raw({2, 0, 6, 0}).bytes(),
         "rule 100: attribute 6 of length 2 in 4 bytes"},
        {"an attribute longer than the message", rule(AF_INET, FR_ACT_TO_TBL, 100).raw({64, 0, 6, 0, 1, 0, 0, 0}).bytes(),
         "rule 100: attribute 6 of length 64 in 8 bytes"},
        {"bytes after the last attribute", rule(AF_INET, FR_ACT_TO_TBL, 100).raw({1, 2}).bytes(),
         "rule 100: 2 bytes after the last attribute"},
        {"a destination of three bytes", short_address.bytes(), "rule 100: destination of 3 bytes, 4 expected"},
        {"a priority of two bytes", rule(AF_INET, FR_ACT_TO_TBL, 100).attribute(FRA_PRIORITY, {1, 0}).bytes(),
         "rule 100: priority of 2 bytes, 4 expected"},
        {"a device name without its end", name_without_end, "rule 100: input device of 4 bytes is no device name"},
        {"a device name too long", long_name.bytes(), "rule 100: output device of 18 bytes is no device name"},
        {"an IPv4 prefix of 33 bits", rule(AF_INET, FR_ACT_TO_TBL, 100, 5, 33).bytes(), "prefix length 33 of an IPv4 rule"},
        {"an IPv6 prefix of 129 bits", rule(AF_INET6, FR_ACT_TO_TBL, 100, 5, 0, 129).bytes(),
         "prefix length 129 of an IPv6 rule"},
        {"a destination length without an address", rule(AF_INET, FR_ACT_TO_TBL, 100, 5, 0, 24).bytes(),
         "rule 100: a destination length without an address"},
        {"a uid range of four bytes", rule(AF_INET, FR_ACT_TO_TBL, 100).value<uint32_t>(FRA_UID_RANGE, 0).bytes(),
         "rule 100: uidrange of 4 bytes, 8 expected"},
        {"a tunnel id of four bytes", rule(AF_INET, FR_ACT_TO_TBL, 100).value<uint32_t>(FRA_TUN_ID, 0).bytes(),
         "rule 100: tun_id of 4 bytes, 8 expected"},
        {"a port range of two bytes", rule(AF_INET, FR_ACT_TO_TBL, 100).value<uint16_t>(FRA_DPORT_RANGE, 9).bytes(),
         "rule 100: dport of 2 bytes, 4 expected"},
        {"an l3mdev flag of four bytes", rule(AF_INET, FR_ACT_TO_TBL, 100).value<uint32_t>(FRA_L3MDEV, 1).bytes(),
         "rule 100: l3mdev of 4 bytes, 1 expected"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<TableRule> parsed = parse(c.message);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->unreadable, c.text);
    }
    // Every cut of a whole message is refused or read, never read past.
    for (size_t size = 0; size < whole.size(); ++size) {
        // Each cut is copied into a vector of just its size, so nothing of the whole message lies
        // behind it. The header, where it is still complete, goes on claiming all 60 bytes.
        std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        // A cut may give no value, as when too little is left to tell what it is. If it does give
        // one, it has to carry a reason: no cut may pass for a whole rule.
        if (const std::optional<TableRule> parsed = parse(cut)) {
            EXPECT_NE(parsed->unreadable, "") << size;
        }
    }
}

// Three ways to be no rule: the right type with a family other than IPv4 or IPv6, the right family
// with another type, and three bytes, too few for the 16 of a netlink header. They give no value,
// so a caller can pass over them without taking them for damaged rules.
TEST(RuleMessage, OtherMessagesAreNoRules) {
    fib_rule_hdr bridge{};
    bridge.family = AF_BRIDGE;
    rtmsg route{};
    route.rtm_family = AF_INET;
    EXPECT_FALSE(parse(NetlinkMessage(RTM_NEWRULE, bridge).bytes()).has_value());
    EXPECT_FALSE(parse(NetlinkMessage(RTM_NEWROUTE, route).bytes()).has_value());
    EXPECT_FALSE(parse({1, 2, 3}).has_value());
}

}  // namespace
