/*
 * Finds and removes the routes, policy rules and rule sets of a dead run, and words the commands
 * that would lift a route or rule by hand. The lift runs in two stages: it first reads the rule
 * sets, rules and routes into one Leftovers value, then deletes them entry by entry. A live owner
 * or a failed read in the first stage ends it before anything is deleted, while a PlatformError on
 * deleting a route or rule is logged and the rest goes on.
 */
#include "unrecorded_leftovers.h"

#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "kovplatform/platform_error.h"
#include "persistent_table.h"
#include "session_rule_set.h"

namespace kovplatform::detail {
namespace {

using Log = std::function<void(std::string_view)>;

struct Leftovers {
    std::vector<TableRule> rules;
    std::vector<std::string> rule_sets;
    std::vector<TableRoute> routes;
};

// The rule sets of ours that dead runs left orphaned; nullopt when one of
// ours is owned by a live socket (a live session uses the namespace) or
// the kernel cannot be asked (logged).
std::optional<std::vector<std::string>> orphaned_rule_sets(const Log& log) {
    std::vector<TableState> tables;
    try {
        tables = inet_tables();
    } catch (const PlatformError& error) {
        log(std::string("cannot look for rule sets of earlier runs: ") + error.what() + "; nothing unrecorded lifted");
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const TableState& table : tables) {
        if (!SessionRuleSet::is_table_name(table.name))
            continue;
        // One owned table is enough to give up: names already collected from orphaned tables
        // earlier in the list are dropped with it.
        if (table.flags & kTableOwnerFlag) {
            log("rule set " + table.name + " is a live session's; nothing unrecorded lifted");
            return std::nullopt;
        }
        if (table.orphaned())
            names.push_back(table.name);
    }
    // An empty list is not nullopt: the caller still goes on to look for rules, which can stand
    // without a rule set.
    return names;
}

// What stands of a dead run: nothing when neither its rule nor its rule set
// does (routes alone do not tell whose they are).
Leftovers find_leftovers(RtNetlink& netlink, const SessionClaim& claim, std::vector<std::string> rule_sets) {
    Leftovers found;
    found.rule_sets = std::move(rule_sets);
    for (const int family : {AF_INET, AF_INET6})
        for (const TableRule& rule : netlink.rules(family))
            if (rule.is(RuleSpec{family, claim.priority, claim.table}))
                found.rules.push_back(rule);
    if (found.rules.empty() && found.rule_sets.empty())
        return found;
    // A rule of one family, or a rule set alone, is enough to collect the routes of both families.
    for (const int family : {AF_INET, AF_INET6})
        for (const TableRoute& entry : netlink.routes(family))
            if (added_as_the_sessions(entry, claim))
                found.routes.push_back(entry);
    return found;
}

// "A and B".
std::string listed_items(const std::vector<std::string>& items) {
    std::string text;
    // The first item takes no joiner, the last " and ", those between ", ": three items read "A, B
    // and C", a single one just "A".
    for (size_t k = 0; k < items.size(); ++k)
        text += (k == 0 ? "" : k + 1 == items.size() ? " and " : ", ") + items[k];
    return text;
}

}  // namespace

bool a_live_session_may_stand() {
    try {
        const std::vector<TableState> tables = inet_tables();
        return std::any_of(tables.begin(), tables.end(), [](const TableState& table) {
            return SessionRuleSet::is_table_name(table.name) && (table.flags & kTableOwnerFlag);
        });
    } catch (const PlatformError&) {
        return true;
    }
}

bool added_as_the_sessions(const TableRoute& entry, const SessionClaim& claim) {
    // The kernel may hold another metric than the one asked for (Linux stores 1024 for an IPv6
    // route given 0), so the claimed metric goes through kernel_metric with the entry's own family
    // before the comparison.
    RouteSpec form;
    form.destination.family = entry.route.destination.family;
    form.metric = claim.metric;
    return entry.unreadable.empty() && entry.route.table == claim.table && entry.type == RTN_UNICAST &&
           entry.tos == 0 && entry.protocol == RTPROT_STATIC && entry.hop_devices.size() == 1 &&
           entry.route.metric == kernel_metric(form);
}

std::string lift_command(const TableRoute& entry) {
    // Stands for a route of this family with no metric set; only a metric that differs from its
    // kernel value is spelled out, as in " metric 50".
    RouteSpec plain;
    plain.destination.family = entry.route.destination.family;
    const uint32_t metric = entry.route.metric.value_or(0);
    return "ip route del " + entry.text() + " table " + table_name(entry.route.table) +
           (metric == kernel_metric(plain) ? std::string() : " metric " + std::to_string(metric));
}

std::string lift_command(const TableRule& rule) {
    // Plain "ip rule" works on IPv4 rules, so an IPv6 rule needs the -6.
    return std::string(rule.rule.family == AF_INET6 ? "ip -6 rule del " : "ip rule del ") + rule.text();
}

std::string lift_unrecorded_leftovers(RtNetlink& netlink, const SessionClaim& claim, const Log& log) {
    std::optional<std::vector<std::string>> rule_sets = orphaned_rule_sets(log);
    if (!rule_sets)
        return {};
    Leftovers found;
    try {
        found = find_leftovers(netlink, claim, std::move(*rule_sets));
    } catch (const PlatformError& error) {
        log(std::string("cannot look for what earlier runs left unrecorded: ") + error.what());
        return {};
    }
    std::vector<std::string> lifted;
    // Routes go before rules and rule sets because find_leftovers looks at routes only when one of
    // those still stands: a run killed midway through this loop leaves the marks by which the next
    // one finds the remaining routes.
    for (const TableRoute& entry : found.routes) {
        const std::string shown = entry.text() + " in table " + table_name(claim.table);
        try {
            netlink.delete_route(entry.route);
            log("route " + shown + " of a dead earlier run removed (no record named it)");
            lifted.push_back("route " + shown);
        } catch (const PlatformError& error) {
            log("cannot remove route " + shown + " of a dead earlier run: " + error.what());
        }
    }
    std::vector<std::string> families;
    for (const TableRule& rule : found.rules) {
        try {
            netlink.delete_rule(rule.rule);
            log("rule \"" + rule.text() + "\" of a dead earlier run removed (no record named it)");
            families.push_back(rule.rule.family == AF_INET6 ? "IPv6" : "IPv4");
        } catch (const PlatformError& error) {
            log("cannot remove rule \"" + rule.text() + "\" of a dead earlier run: " + error.what());
        }
    }
    // Rules of both families share one entry, put ahead of the routes though removed after them:
    // rule "priority 7270 lookup 7270" (IPv4 and IPv6). AF_INET only fills the spec here; the
    // families actually removed are those in the brackets.
    if (!families.empty())
        lifted.insert(lifted.begin(), "rule \"" + RuleSpec{AF_INET, claim.priority, claim.table}.text() + "\" (" +
                                          listed_items(families) + ")");
    for (const std::string& table : found.rule_sets)
        if (SessionRuleSet::remove_leftover(table, log))
            lifted.push_back("rule set " + table + " (it held back the VPN's networks until now)");
    if (lifted.empty())
        return {};
    std::string line = "lifted what a killed earlier run left (this client's own, though no record named it): ";
    for (size_t k = 0; k < lifted.size(); ++k)
        line += (k == 0 ? "" : "; ") + lifted[k];
    return line;
}

}  // namespace kovplatform::detail
