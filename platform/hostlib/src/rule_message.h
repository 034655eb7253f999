#pragma once
// A policy rule as the kernel lists it (RTM_NEWRULE): every attribute
// read with its length checked, into a TableRule (rtnetlink.h) that names
// each selector the way "ip rule add" takes it.
#include <cstdint>
#include <optional>
#include <span>

#include "rtnetlink.h"

namespace kovplatform::detail {

// The rule that message (a netlink header and what follows it) holds.
// nullopt when it is no rule message, or a rule of a family other than
// IPv4 and IPv6. A message that is short, or has an attribute that is
// malformed or of the wrong size, gives a rule whose unreadable text says
// why; nothing past the message's bytes or its own length is read.
std::optional<TableRule> parse_rule_message(std::span<const uint8_t> message);

}  // namespace kovplatform::detail
