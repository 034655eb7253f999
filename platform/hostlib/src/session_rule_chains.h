#pragma once
// What fills the session's table (session_rule_set.h): its counters and
// its chains (leaving, arriving, and arriving_errors, which arriving hands
// ICMP errors to), as the commands libnftables takes.
#include <string>
#include <vector>

#include "session_rule_set.h"

namespace kovplatform::detail {

// The counters of the table, as RuleSetCounts names them.
extern const char* const kAroundCounter;    // packets for the VPN's networks around the tunnel
extern const char* const kHeldBackCounter;  // of a family held back
extern const char* const kArrivingCounter;  // arriving by another interface in the VPN's name

// Everything but the table itself.
std::string table_contents(const std::string& table, const RuleSetContents& contents);
// The chains of the table in place emptied and filled again, as they are
// for the contents (what each link keeps outside changes while the session
// runs).
std::string chain_refill(const std::string& table, const RuleSetContents& contents);

}  // namespace kovplatform::detail
