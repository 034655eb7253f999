#pragma once
// The record of what a TUN channel added to the system outside its own
// interface: the interface's name, the routes it put on other devices
// (its exclusion routes), its rules and its rule set's table. The interface
// and the routes through it go with the channel's descriptor when the
// process dies; the routes on other devices, the rules and the table would
// stay. The record is a JSON file in the state directory
// (0600, replaced atomically on every change), so that the next channel on
// the same state directory can remove what a killed run left behind.
//
//   {"interface": "tirnel0",
//    "routes": [{"destination": "10.98.7.0", "prefix": 24, "device": "kv0",
//                "gateway": "10.200.1.2", "metric": 0, "table": 7270}],
//    "rules": [{"family": 4, "priority": 7270, "table": 7270}],
//    "rule_set": "tirnel_tirnel0"}
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "rtnetlink.h"

namespace kovplatform::detail {

class AddedRoutesRecord {
public:
    using Log = std::function<void(std::string_view)>;

    // path empty: nothing is recorded.
    AddedRoutesRecord(std::string path, Log log);
    AddedRoutesRecord(const AddedRoutesRecord&) = delete;
    AddedRoutesRecord& operator=(const AddedRoutesRecord&) = delete;

    // The interface the channel made.
    void set_interface(const std::string& name);
    // A route the channel added on another device; removed once the route is.
    void add(const RouteSpec& route);
    void remove(const RouteSpec& route);
    // A rule the channel added; removed once the rule is.
    void add(const RuleSpec& rule);
    void remove(const RuleSpec& rule);
    // The table of the channel's rule set (session_rule_set.h), recorded
    // before it is made; empty once it is removed.
    void set_rule_set(const std::string& table);
    // Removes the file (the channel has removed everything it added).
    void discard();
    // Removes the file when it names nothing that outlives the process
    // (a stop removed every route, rule and rule set it names).
    void discard_if_clear();

    // Removes what the record at path names of a dead earlier run: each of
    // its rules and of its routes that still exists as recorded (same
    // destination, device, next hop, metric and table, added by us), and
    // its rule set's table (only a name of ours, no other table); then
    // the file. A record that does not parse is kept aside
    // ("<path>.broken") and touches nothing; notice tells the user so.
    // Every step is logged. The name of the rule set's table it removed;
    // empty when it removed none.
    static std::string remove_leftovers(const std::string& path, RtNetlink& netlink, const Log& log,
                                        const Log& notice);

private:
    void write();

    struct Entry {
        RouteSpec route;
        std::string device;
    };
    const std::string path_;
    const Log log_;
    std::string interface_;
    std::vector<Entry> routes_;
    std::vector<RuleSpec> rules_;
    std::string rule_set_;
    bool written_ = false;
};

}  // namespace kovplatform::detail
