#include "session_rule_set.h"

#include <cjson/cJSON.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <memory>

// The header defines _GNU_SOURCE again, which the compiler has defined.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wmacro-redefined"
#endif
#include <nftables/libnftables.h>
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

#include "kovplatform/platform_error.h"
#include "kovplatform/printable_text.h"
#include "unique_fd.h"

namespace kovplatform::detail {
namespace {

constexpr std::string_view kTablePrefix = "tirnel_";
constexpr size_t kReasonLimit = 200;

struct NftResult {
    bool ok = false;
    std::string output;
    std::string error;          // the first line of what nftables said, or the system's error
    bool kernel_lacks = false;  // the kernel offers no nf_tables (or no netfilter netlink)
};

struct ContextDeleter {
    void operator()(nft_ctx* context) const { nft_ctx_free(context); }
};

// What nftables said, as one line: its first line without "Error: ".
std::string first_line(const char* text) {
    std::string line = text ? text : "";
    line = line.substr(0, line.find('\n'));
    if (line.rfind("Error: ", 0) == 0)
        line.erase(0, 7);
    return printable_text(line, kReasonLimit);
}

// Runs the commands through libnftables as one transaction; the output as
// JSON when json. libnftables ends the whole process when it cannot open its
// netlink socket, so a socket of that kind is opened here first: a kernel
// without netfilter netlink is a refusal, not an exit.
NftResult run_nft(const std::string& commands, bool json) {
    NftResult result;
    {
        UniqueFd probe(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
        if (!probe.valid()) {
            result.error = std::strerror(errno);
            result.kernel_lacks = errno == EPROTONOSUPPORT || errno == EAFNOSUPPORT;
            return result;
        }
    }
    std::unique_ptr<nft_ctx, ContextDeleter> context(nft_ctx_new(NFT_CTX_DEFAULT));
    if (!context || nft_ctx_buffer_output(context.get()) != 0 || nft_ctx_buffer_error(context.get()) != 0) {
        result.error = "cannot make an nftables context";
        return result;
    }
    if (json)
        nft_ctx_output_set_flags(context.get(), NFT_CTX_OUTPUT_JSON);
    result.ok = nft_run_cmd_from_buffer(context.get(), commands.c_str()) == 0;
    const char* output = nft_ctx_get_output_buffer(context.get());
    result.output = output ? output : "";
    if (!result.ok) {
        const char* error = nft_ctx_get_error_buffer(context.get());
        result.error = first_line(error);
        if (result.error.empty())
            result.error = "no reason given";
        const std::string whole = error ? error : "";
        result.kernel_lacks = whole.find("not supported") != std::string::npos ||
                              whole.find("No such file or directory") != std::string::npos;
    }
    return result;
}

// The prefixes of the family, each once and none inside another (an
// interval set refuses overlapping elements), in address order.
std::vector<Prefix> normalized(const std::vector<Prefix>& prefixes, int family) {
    std::vector<Prefix> wide;
    for (const Prefix& prefix : prefixes)
        if (prefix.first.family == family && prefix.second <= (family == AF_INET ? 32 : 128))
            wide.emplace_back(prefix.first.masked(prefix.second), prefix.second);
    std::stable_sort(wide.begin(), wide.end(), [](const Prefix& a, const Prefix& b) { return a.second < b.second; });
    std::vector<Prefix> kept;
    for (const Prefix& prefix : wide) {
        const bool held = std::any_of(kept.begin(), kept.end(), [&](const Prefix& outer) {
            const IpAddress inner = prefix.first.masked(outer.second);
            return std::memcmp(inner.bytes, outer.first.bytes, sizeof inner.bytes) == 0;
        });
        if (!held)
            kept.push_back(prefix);
    }
    std::sort(kept.begin(), kept.end(), [](const Prefix& a, const Prefix& b) {
        return std::memcmp(a.first.bytes, b.first.bytes, sizeof a.first.bytes) < 0;
    });
    return kept;
}

// "add element" of the set with the prefixes of its family; empty when
// it has none.
std::string elements_command(const std::string& table, const char* set, const std::vector<Prefix>& prefixes,
                             int family) {
    std::string list;
    for (const Prefix& prefix : normalized(prefixes, family))
        list += (list.empty() ? "" : ", ") + prefix.first.text() + "/" + std::to_string(prefix.second);
    if (list.empty())
        return {};
    return "add element inet " + table + " " + set + " { " + list + " }\n";
}

std::string set_command(const std::string& table, const char* set, int family) {
    return "add set inet " + table + " " + set + " { type " + (family == AF_INET ? "ipv4_addr" : "ipv6_addr") +
           "; flags interval; }\n";
}

std::string refusal(const std::string& table, const NftResult& result) {
    std::string line = "nftables refused the rule set " + table + " (" + result.error + ")";
    if (result.kernel_lacks)
        line += ": the session needs nf_tables in the kernel (the nf_tables module)";
    return line;
}

}  // namespace

std::string SessionRuleSet::table_name(std::string_view interface) {
    std::string name(kTablePrefix);
    for (const char c : interface)
        name += std::isalnum(static_cast<unsigned char>(c)) || c == '_' ? c : '_';
    return name;
}

bool SessionRuleSet::is_table_name(std::string_view name) {
    if (name.size() <= kTablePrefix.size() || name.size() > 64 || name.substr(0, kTablePrefix.size()) != kTablePrefix)
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

SessionRuleSet::SessionRuleSet(Log log) : log_(std::move(log)) {}

SessionRuleSet::~SessionRuleSet() { remove(); }

void SessionRuleSet::install(const std::string& table, const RuleSetContents& contents) {
    if (!is_table_name(table))
        throw PlatformError(kErrorInvalidArg, "not a rule set name: \"" + printable_text(table, kReasonLimit) + "\"");
    std::lock_guard guard(lock_);
    if (!table_.empty())
        throw PlatformError(kErrorFail, "the rule set " + table_ + " is in place already");
    const std::string inet = "inet " + table;
    std::string commands = "add table " + inet + "\ndelete table " + inet + "\nadd table " + inet + "\n";
    commands += "add counter " + inet + " dropped\n";
    for (const auto& [set, family, prefixes] :
         {std::tuple{"networks4", AF_INET, &contents.networks}, std::tuple{"networks6", AF_INET6, &contents.networks},
          std::tuple{"outside4", AF_INET, &contents.outside}, std::tuple{"outside6", AF_INET6, &contents.outside}})
        commands += set_command(table, set, family) + elements_command(table, set, *prefixes, family);
    const std::string rule = "add rule " + inet + " leaving ";
    char mark[16];
    std::snprintf(mark, sizeof mark, "0x%x", contents.socket_mark);
    commands += "add chain " + inet + " leaving { type filter hook postrouting priority filter; policy accept; }\n";
    commands += rule + "oif " + std::to_string(contents.tunnel) + " accept\n";
    commands += rule + "oif \"lo\" accept\n";
    // What belongs to a link itself (neighbour discovery, router and DHCP
    // solicitations, link-local addresses) is never the VPN's: it keeps
    // the outer link working, whatever the tunnel takes.
    commands += rule + "ip6 daddr { fe80::/10, ff02::/16 } accept\n";
    commands += rule + "ip daddr { 169.254.0.0/16, 224.0.0.0/24, 255.255.255.255 } accept\n";
    commands += rule + "meta mark " + mark + " accept\n";
    commands += rule + "ip daddr @outside4 accept\n";
    commands += rule + "ip6 daddr @outside6 accept\n";
    commands += rule + "ip daddr @networks4 counter name \"dropped\" drop\n";
    commands += rule + "ip6 daddr @networks6 counter name \"dropped\" drop\n";
    const NftResult result = run_nft(commands, false);
    if (!result.ok)
        throw PlatformError(result.kernel_lacks ? kErrorNotSupported : kErrorFail, refusal(table, result));
    table_ = table;
    log_("rule set " + table + " in place: packets for the VPN's networks leave by the tunnel only");
}

void SessionRuleSet::replace_outside(const std::vector<Prefix>& outside) {
    std::lock_guard guard(lock_);
    if (table_.empty())
        return;
    std::string commands;
    for (const auto& [set, family] : {std::pair{"outside4", AF_INET}, std::pair{"outside6", AF_INET6}})
        commands += "flush set inet " + table_ + " " + set + "\n" + elements_command(table_, set, outside, family);
    const NftResult result = run_nft(commands, false);
    if (!result.ok)
        throw PlatformError(kErrorFail,
                            "nftables refused the change of the rule set " + table_ + " (" + result.error + ")");
}

std::optional<uint64_t> SessionRuleSet::read_counter_locked() const {
    const NftResult result = run_nft("list counter inet " + table_ + " dropped", true);
    if (!result.ok)
        return std::nullopt;
    std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_Parse(result.output.c_str()), cJSON_Delete);
    const cJSON* list = root ? cJSON_GetObjectItemCaseSensitive(root.get(), "nftables") : nullptr;
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, list) {
        const cJSON* counter = cJSON_GetObjectItemCaseSensitive(entry, "counter");
        const cJSON* packets = counter ? cJSON_GetObjectItemCaseSensitive(counter, "packets") : nullptr;
        if (cJSON_IsNumber(packets) && packets->valuedouble >= 0)
            return static_cast<uint64_t>(packets->valuedouble);
    }
    return std::nullopt;
}

void SessionRuleSet::remove() noexcept {
    try {
        std::lock_guard guard(lock_);
        if (table_.empty())
            return;
        if (std::optional<uint64_t> dropped = read_counter_locked())
            removed_dropped_ += *dropped;
        const NftResult result = run_nft("delete table inet " + table_, false);
        if (result.ok)
            log_("rule set " + table_ + " removed");
        else
            log_("cannot remove the rule set " + table_ + ": " + result.error);
        table_.clear();
    } catch (const std::exception& error) {
        log_(std::string("cannot remove the rule set: ") + error.what());
    }
}

bool SessionRuleSet::installed() const {
    std::lock_guard guard(lock_);
    return !table_.empty();
}

uint64_t SessionRuleSet::dropped() const {
    std::lock_guard guard(lock_);
    std::optional<uint64_t> current = table_.empty() ? std::nullopt : read_counter_locked();
    return removed_dropped_ + current.value_or(0);
}

void SessionRuleSet::remove_leftover(const std::string& table, const Log& log) {
    const std::string shown = printable_text(table, kReasonLimit);
    if (!is_table_name(table)) {
        log("record of an earlier run names the rule set \"" + shown + "\", not one of ours; left alone");
        return;
    }
    const NftResult result = run_nft("delete table inet " + table, false);
    if (result.ok)
        log("rule set " + table + " left by an earlier run removed");
    else if (result.error.find("No such file or directory") != std::string::npos)
        log("rule set " + table + " of an earlier run is no longer there; nothing removed");
    else
        log("cannot remove the rule set " + table + " left by an earlier run: " + result.error);
}

}  // namespace kovplatform::detail
