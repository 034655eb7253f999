#pragma once
// What fills the session's table (session_rule_set.h): its counters, its
// sets and its two chains, as the commands libnftables takes.
#include <string>
#include <vector>

#include "session_rule_set.h"

namespace kovplatform::detail {

// The counters of the table, as RuleSetCounts names them.
extern const char* const kAroundCounter;    // packets for the VPN's networks around the tunnel
extern const char* const kHeldBackCounter;  // of a family held back
extern const char* const kArrivingCounter;  // arriving by another interface in the VPN's name

// The sets of what lies outside and of the own links' subnets, the elements
// that change while the session runs.
extern const char* const kOutsideSets[4];

// Everything but the table itself and the elements of kOutsideSets.
std::string table_contents(const std::string& table, const RuleSetContents& contents);
// What lies outside and the own links' subnets, as elements of kOutsideSets.
std::string outside_elements(const std::string& table, const std::vector<Prefix>& outside,
                             const std::vector<Prefix>& own);

}  // namespace kovplatform::detail
