#include "added_routes_record.h"

#include <cjson/cJSON.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "damaged_files.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/private_files.h"
#include "private_files.h"
#include "session_rule_set.h"

namespace kovplatform::detail {
namespace {

constexpr size_t kRecordLimit = 1u << 20;

struct JsonDeleter {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

bool same_route(const RouteSpec& a, const RouteSpec& b) {
    return a.destination.family == b.destination.family &&
           std::memcmp(a.destination.bytes, b.destination.bytes, sizeof a.destination.bytes) == 0 &&
           a.prefix_length == b.prefix_length && a.output_interface == b.output_interface &&
           a.gateway.has_value() == b.gateway.has_value() &&
           (!a.gateway || std::memcmp(a.gateway->bytes, b.gateway->bytes, sizeof a.gateway->bytes) == 0) &&
           a.metric == b.metric && a.table == b.table;
}

std::string device_name(int index) {
    char name[IF_NAMESIZE] = {};
    return if_indextoname(static_cast<unsigned>(index), name) ? name : "";
}

const char* string_item(const cJSON* object, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

std::optional<uint32_t> number_item(const cJSON* object, const char* name, uint32_t limit) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    if (!cJSON_IsNumber(item) || item->valuedouble < 0 || item->valuedouble > limit ||
        item->valuedouble != static_cast<double>(static_cast<uint32_t>(item->valuedouble)))
        return std::nullopt;
    return static_cast<uint32_t>(item->valuedouble);
}

// One recorded route as it stands now: its device named again by index.
// nullopt with the reason when the entry is malformed.
std::optional<RouteSpec> route_of(const cJSON* entry, std::string& device, std::string& reason) {
    const char* destination = string_item(entry, "destination");
    const char* name = string_item(entry, "device");
    const char* gateway = string_item(entry, "gateway");
    std::optional<IpAddress> address = destination ? IpAddress::parse(destination) : std::nullopt;
    std::optional<uint32_t> prefix = number_item(entry, "prefix", 128);
    std::optional<uint32_t> table = number_item(entry, "table", 0xFFFFFFFFu);
    if (!address || !prefix || !table || !name || *name == '\0' || std::strlen(name) >= IF_NAMESIZE ||
        *prefix > (address->family == AF_INET ? 32u : 128u)) {
        reason = "malformed route entry";
        return std::nullopt;
    }
    RouteSpec route;
    route.destination = address->masked(*prefix);
    route.prefix_length = static_cast<uint8_t>(*prefix);
    route.table = *table;
    if (cJSON_GetObjectItemCaseSensitive(entry, "metric")) {
        route.metric = number_item(entry, "metric", 0xFFFFFFFFu);
        if (!route.metric) {
            reason = "malformed route entry";
            return std::nullopt;
        }
    }
    if (gateway) {
        route.gateway = IpAddress::parse(gateway);
        if (!route.gateway || route.gateway->family != address->family) {
            reason = "malformed route entry";
            return std::nullopt;
        }
    }
    device = name;
    route.output_interface = static_cast<int>(if_nametoindex(name));
    return route;
}

// The rules a dead earlier run recorded, removed where they still stand.
void remove_leftover_rules(const cJSON* rules, RtNetlink& netlink, const AddedRoutesRecord::Log& log) {
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, rules) {
        std::optional<uint32_t> family = number_item(entry, "family", 6);
        std::optional<uint32_t> priority = number_item(entry, "priority", 0xFFFFFFFFu);
        std::optional<uint32_t> table = number_item(entry, "table", 0xFFFFFFFFu);
        if (!family || (*family != 4 && *family != 6) || !priority || !table || *table == 0) {
            log("record of an earlier run: malformed rule entry; skipped");
            continue;
        }
        const RuleSpec rule{*family == 4 ? AF_INET : AF_INET6, *priority, *table};
        try {
            netlink.delete_rule(rule);
            log("rule \"" + rule.text() + "\" left by an earlier run removed");
        } catch (const NetlinkError& error) {
            if (error.error_number() == ENOENT)
                log("rule \"" + rule.text() + "\" of an earlier run is no longer there; nothing removed");
            else
                log("cannot remove rule \"" + rule.text() + "\" left by an earlier run: " + error.what());
        }
    }
}

}  // namespace

AddedRoutesRecord::AddedRoutesRecord(std::string path, Log log) : path_(std::move(path)), log_(std::move(log)) {}

void AddedRoutesRecord::set_interface(const std::string& name) {
    interface_ = name;
    write();
}

void AddedRoutesRecord::add(const RouteSpec& route) {
    routes_.push_back({route, device_name(route.output_interface)});
    write();
}

void AddedRoutesRecord::remove(const RouteSpec& route) {
    for (auto it = routes_.begin(); it != routes_.end(); ++it) {
        if (same_route(it->route, route)) {
            routes_.erase(it);
            write();
            return;
        }
    }
}

void AddedRoutesRecord::add(const RuleSpec& rule) {
    rules_.push_back(rule);
    write();
}

void AddedRoutesRecord::remove(const RuleSpec& rule) {
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (it->family == rule.family && it->priority == rule.priority && it->table == rule.table) {
            rules_.erase(it);
            write();
            return;
        }
    }
}

void AddedRoutesRecord::set_rule_set(const std::string& table) {
    if (rule_set_ == table)
        return;
    rule_set_ = table;
    write();
}

void AddedRoutesRecord::discard() {
    routes_.clear();
    rules_.clear();
    rule_set_.clear();
    if (path_.empty() || !written_)
        return;
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
        log_("cannot remove " + path_ + ": " + std::strerror(errno));
    written_ = false;
}

void AddedRoutesRecord::discard_if_clear() {
    if (routes_.empty() && rules_.empty() && rule_set_.empty())
        discard();
}

void AddedRoutesRecord::write() {
    if (path_.empty())
        return;
    Json root(cJSON_CreateObject());
    cJSON* list = cJSON_CreateArray();
    if (!root || !list) {
        cJSON_Delete(list);
        log_("cannot record the routes in " + path_ + ": out of memory");
        return;
    }
    cJSON_AddItemToObject(root.get(), "routes", list);
    cJSON_AddStringToObject(root.get(), "interface", interface_.c_str());
    for (const Entry& entry : routes_) {
        cJSON* item = cJSON_CreateObject();
        if (!item)
            continue;
        cJSON_AddStringToObject(item, "destination", entry.route.destination.text().c_str());
        cJSON_AddNumberToObject(item, "prefix", entry.route.prefix_length);
        cJSON_AddStringToObject(item, "device", entry.device.c_str());
        if (entry.route.gateway)
            cJSON_AddStringToObject(item, "gateway", entry.route.gateway->text().c_str());
        if (entry.route.metric)
            cJSON_AddNumberToObject(item, "metric", *entry.route.metric);
        cJSON_AddNumberToObject(item, "table", entry.route.table);
        cJSON_AddItemToArray(list, item);
    }
    cJSON* rules = cJSON_AddArrayToObject(root.get(), "rules");
    for (const RuleSpec& rule : rules_) {
        cJSON* item = rules ? cJSON_CreateObject() : nullptr;
        if (!item)
            continue;
        cJSON_AddNumberToObject(item, "family", rule.family == AF_INET ? 4 : 6);
        cJSON_AddNumberToObject(item, "priority", rule.priority);
        cJSON_AddNumberToObject(item, "table", rule.table);
        cJSON_AddItemToArray(rules, item);
    }
    if (!rule_set_.empty())
        cJSON_AddStringToObject(root.get(), "rule_set", rule_set_.c_str());
    char* text = cJSON_PrintUnformatted(root.get());
    const bool ok = text && replace_private_file(path_, text);
    const int error = errno;
    cJSON_free(text);
    if (ok)
        written_ = true;
    else
        log_("cannot record the routes in " + path_ + ": " + std::strerror(error));
}

std::string AddedRoutesRecord::remove_leftovers(const std::string& path, RtNetlink& netlink, const Log& log,
                                                const Log& notice) {
    std::string lifted;
    if (path.empty())
        return lifted;
    std::string text, unreadable;
    try {
        if (!read_private_file(path, kRecordLimit, text))
            return lifted;  // no record: the earlier run ended cleanly, or there was none
    } catch (const PlatformError& error) {
        struct stat info{};
        const bool there = lstat(path.c_str(), &info) == 0;
        unreadable = there && S_ISDIR(info.st_mode)    ? "it is a directory"
                     : there && !S_ISREG(info.st_mode) ? "it is not a regular file"
                                                       : error.what();
    }
    Json root(unreadable.empty() ? cJSON_ParseWithLength(text.data(), text.size()) : nullptr);
    const cJSON* routes = root ? cJSON_GetObjectItemCaseSensitive(root.get(), "routes") : nullptr;
    if (!cJSON_IsArray(routes)) {
        // Not absent: kept aside for the user, who is told (and the record
        // of this run can take its place); what it named cannot be known,
        // so nothing else is touched.
        std::string line = "the record of an earlier run " + path + " cannot be read (" +
                           (!unreadable.empty() ? unreadable
                            : text.empty()      ? std::string("it is empty")
                                                : std::string("it is malformed")) +
                           ")";
        try {
            line += "; kept as " + move_damaged_aside(path) + ", nothing it named is removed";
        } catch (const PlatformError& error) {
            line += std::string("; it cannot be kept aside: ") + error.what();
        }
        log(line);
        notice(line);
        return lifted;
    } else {
        if (const char* name = string_item(root.get(), "interface"); name && *name && if_nametoindex(name) != 0)
            log(std::string("interface ") + name + " of an earlier run exists; it is not ours to remove");
        const cJSON* entry = nullptr;
        cJSON_ArrayForEach(entry, routes) {
            std::string device, reason;
            std::optional<RouteSpec> route = route_of(entry, device, reason);
            if (!route) {
                log("record of an earlier run: " + reason + "; skipped");
                continue;
            }
            const std::string shown = route->text() + (route->output_interface ? "" : " dev " + device);
            if (route->output_interface == 0) {
                log("route " + shown + " of an earlier run is gone with its device");
                continue;
            }
            try {
                netlink.delete_route(*route);
                log("route " + shown + " left by an earlier run removed");
            } catch (const NetlinkError& error) {
                if (error.error_number() == ESRCH || error.error_number() == ENODEV)
                    log("route " + shown + " of an earlier run is no longer there as recorded; nothing removed");
                else
                    log("cannot remove route " + shown + " left by an earlier run: " + error.what());
            }
        }
    }
    if (cJSON_IsArray(routes)) {
        remove_leftover_rules(cJSON_GetObjectItemCaseSensitive(root.get(), "rules"), netlink, log);
        // Last, as a stop takes it away last: what the routes and rules
        // did not carry stayed dropped until then.
        if (const char* table = string_item(root.get(), "rule_set"); table && SessionRuleSet::remove_leftover(table, log))
            lifted = table;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        log("cannot remove " + path + ": " + std::strerror(errno));
    return lifted;
}

}  // namespace kovplatform::detail
