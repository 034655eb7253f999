#pragma once
// A route as the kernel lists it or answers a look-up with (RTM_NEWROUTE):
// the attributes this client reads, each with its length checked, into a
// TableRoute (rtnetlink.h).
#include <cstdint>
#include <optional>
#include <span>

#include "rtnetlink.h"

namespace kovplatform::detail {

// The route that message (a netlink header and what follows it) holds.
// nullopt when it is no route message, or a route of a family other than
// IPv4 and IPv6. A message that is short, or has an attribute this client
// reads that is malformed or of the wrong size, gives a route whose
// unreadable text says why; nothing past the message's bytes or its own
// length is read.
std::optional<TableRoute> parse_route_message(std::span<const uint8_t> message);

}  // namespace kovplatform::detail
