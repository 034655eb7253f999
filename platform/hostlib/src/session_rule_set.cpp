#include "session_rule_set.h"

#include <cjson/cJSON.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <tuple>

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
#include "persistent_table.h"
#include "rule_set_watch.h"
#include "session_rule_chains.h"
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

// What nftables said, as one line: its first line without "Error: ".
std::string first_line(const char* text) {
    std::string line = text ? text : "";
    line = line.substr(0, line.find('\n'));
    if (line.rfind("Error: ", 0) == 0)
        line.erase(0, 7);
    return printable_text(line, kReasonLimit);
}

// Opens a netlink socket of netfilter's and closes it: libnftables ends the
// whole process when it cannot open its own, so a kernel without netfilter
// netlink is found here first, as a refusal rather than an exit.
bool netfilter_netlink_opens(NftResult& result) {
    UniqueFd probe(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
    if (probe.valid())
        return true;
    result.error = std::strerror(errno);
    result.kernel_lacks = errno == EPROTONOSUPPORT || errno == EAFNOSUPPORT;
    return false;
}

// Runs the commands as one transaction in the context (whose buffers are
// emptied first); the output as JSON when json.
NftResult run_nft_in(nft_ctx* context, const std::string& commands, bool json, unsigned output_flags = 0) {
    NftResult result;
    // Buffering again empties what an earlier command left in the buffers.
    if (nft_ctx_buffer_output(context) != 0 || nft_ctx_buffer_error(context) != 0) {
        result.error = "cannot make an nftables context";
        return result;
    }
    const unsigned flags = nft_ctx_output_get_flags(context);
    const unsigned plain = flags & ~(NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_STATELESS);
    nft_ctx_output_set_flags(context, plain | (json ? NFT_CTX_OUTPUT_JSON : 0) | output_flags);
    result.ok = nft_run_cmd_from_buffer(context, commands.c_str()) == 0;
    const char* output = nft_ctx_get_output_buffer(context);
    result.output = output ? output : "";
    if (!result.ok) {
        const char* error = nft_ctx_get_error_buffer(context);
        result.error = first_line(error);
        if (result.error.empty())
            result.error = "no reason given";
        const std::string whole = error ? error : "";
        result.kernel_lacks = whole.find("not supported") != std::string::npos ||
                              whole.find("No such file or directory") != std::string::npos;
    }
    return result;
}

// The same in a context of its own, made for the commands and freed after
// them (its netlink socket with it).
NftResult run_nft(const std::string& commands, bool json, unsigned output_flags = 0) {
    NftResult result;
    if (!netfilter_netlink_opens(result))
        return result;
    std::unique_ptr<nft_ctx, NftContextDeleter> context(nft_ctx_new(NFT_CTX_DEFAULT));
    if (!context) {
        result.error = "cannot make an nftables context";
        return result;
    }
    return run_nft_in(context.get(), commands, json, output_flags);
}

// A listing without the comments that name an owned table's owner ("#
// progname NAME"): libnftables looks the owner up as it lists, and now and
// then finds no name ("(null)"); it says nothing of what the table holds.
std::string without_owner_names(std::string listing) {
    for (size_t at = listing.find(" # progname "); at != std::string::npos; at = listing.find(" # progname ", at)) {
        const size_t end = listing.find('\n', at);
        listing.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
    return listing;
}

// Where two listings part: "at line N: "...", where it was "..."".
std::string first_difference(const std::string& was, const std::string& now) {
    size_t line = 1, start = 0;
    for (size_t i = 0; i < was.size() && i < now.size() && was[i] == now[i]; ++i)
        if (was[i] == '\n') {
            ++line;
            start = i + 1;
        }
    auto line_of = [start](const std::string& text) {
        if (start >= text.size())
            return std::string("(the end)");
        std::string line = text.substr(start, text.find('\n', start) - start);
        line.erase(0, line.find_first_not_of(" \t"));
        return "\"" + printable_text(line, 160) + "\"";
    };
    return "at line " + std::to_string(line) + ": " + line_of(now) + ", where it was " + line_of(was);
}

std::string refusal(const std::string& table, const NftResult& result) {
    std::string line = "nftables refused the rule set " + table + " (" + result.error + ")";
    if (result.kernel_lacks)
        line += ": the session needs nf_tables in the kernel (the nf_tables module)";
    return line;
}


// The packets of each counter of the table in nftables' JSON listing of
// its counters; nullopt when none can be read.
std::optional<RuleSetCounts> counts_of(const std::string& json) {
    std::unique_ptr<cJSON, void (*)(cJSON*)> root(cJSON_Parse(json.c_str()), cJSON_Delete);
    const cJSON* list = root ? cJSON_GetObjectItemCaseSensitive(root.get(), "nftables") : nullptr;
    const cJSON* entry = nullptr;
    std::optional<RuleSetCounts> counts;
    cJSON_ArrayForEach(entry, list) {
        const cJSON* counter = cJSON_GetObjectItemCaseSensitive(entry, "counter");
        const cJSON* name = counter ? cJSON_GetObjectItemCaseSensitive(counter, "name") : nullptr;
        const cJSON* packets = counter ? cJSON_GetObjectItemCaseSensitive(counter, "packets") : nullptr;
        if (!cJSON_IsString(name) || !cJSON_IsNumber(packets) || packets->valuedouble < 0)
            continue;
        const auto value = static_cast<uint64_t>(packets->valuedouble);
        const std::string named = name->valuestring;
        if (!counts)
            counts = RuleSetCounts{};
        if (named == kAroundCounter)
            counts->around = value;
        else if (named == kHeldBackCounter)
            counts->held_back = value;
        else if (named == kArrivingCounter)
            counts->arriving = value;
    }
    return counts;
}

// Whether an inet table of the name stands orphaned (left by a dead run);
// false when the kernel cannot tell.
bool stands_orphaned(const std::string& table) {
    try {
        const std::optional<TableState> state = inet_table(table);
        return state && state->orphaned();
    } catch (const PlatformError&) {
        return false;
    }
}

// Makes the table in the context: when persistent, its head (owned and
// kept past the owner) through the context's socket in a transaction of
// its own, then what fills it; else the head as nftables writes it and
// what fills it in one transaction. A table that was made and not filled
// goes again.
NftResult make_and_fill(nft_ctx* context, int fd, const std::string& table, bool persistent, const std::string& head,
                        const std::string& fill) {
    if (!persistent)
        return run_nft_in(context, head + fill, false);
    NftResult result;
    if (const int error = make_table(fd, table, kTableOwnerFlag | kTablePersistFlag); error != 0) {
        result.error = std::strerror(error);
        result.kernel_lacks = error == EOPNOTSUPP;
        return result;
    }
    result = run_nft_in(context, fill, false);
    if (!result.ok)
        run_nft_in(context, "delete table inet " + table, false);
    return result;
}

}  // namespace

void NftContextDeleter::operator()(nft_ctx* context) const { nft_ctx_free(context); }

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

SessionRuleSet::SessionRuleSet(Log log, Keeping keeping) : log_(std::move(log)), keeping_(std::move(keeping)) {}

SessionRuleSet::~SessionRuleSet() { remove(); }

void SessionRuleSet::install(const std::string& requested, const RuleSetContents& contents) {
    if (!is_table_name(requested))
        throw PlatformError(kErrorInvalidArg,
                            "not a rule set name: \"" + printable_text(requested, kReasonLimit) + "\"");
    std::lock_guard guard(lock_);
    if (!table_.empty() && table_ != requested && table_ != requested + "_")
        throw PlatformError(kErrorFail, "the rule set " + table_ + " is in place already");
    // A replacement comes in beside the table in place, under the other of
    // two names, and that one goes only when the new one stands whole; so
    // does the first table beside one of the name a dead run left.
    std::string table = table_ == requested ? requested + "_" : requested;
    if (table_.empty() && stands_orphaned(requested))
        table = requested + "_";
    put_table_in_place_locked(table, contents);
}

void SessionRuleSet::check_available(const std::string& table) {
    if (!is_table_name(table))
        throw PlatformError(kErrorInvalidArg, "not a rule set name: \"" + printable_text(table, kReasonLimit) + "\"");
    NftResult result;
    // One of the name that a dead run left orphaned is what the start
    // replaces: nftables works.
    if (netfilter_netlink_opens(result) && stands_orphaned(table))
        return;
    result = run_nft("add table inet " + table + "\ndelete table inet " + table + "\n", false);
    if (!result.ok)
        throw PlatformError(result.kernel_lacks ? kErrorNotSupported : kErrorFail, refusal(table, result));
}

void SessionRuleSet::replace_outside(const std::vector<Prefix>& outside, const std::vector<LinkOutside>& links) {
    std::lock_guard guard(lock_);
    if (table_.empty())
        return;
    RuleSetContents contents = contents_;
    contents.outside = outside;
    contents.links = links;
    refill_locked(std::move(contents));
}

void SessionRuleSet::replace_neighbours(const std::vector<LinkOutside>& neighbours) {
    std::lock_guard guard(lock_);
    if (table_.empty())
        return;
    RuleSetContents contents = contents_;
    contents.neighbours = neighbours;
    refill_locked(std::move(contents));
}

void SessionRuleSet::refill_locked(RuleSetContents contents) {
    const NftResult result = run_nft_in(owner_.get(), chain_refill(table_, contents), false);
    if (!result.ok)
        throw PlatformError(kErrorFail,
                            "nftables refused the change of the rule set " + table_ + " (" + result.error + ")");
    contents_ = std::move(contents);
    commands_ = table_contents(table_, contents_);
    reference_ = listing_locked();
}

std::optional<RuleSetCounts> SessionRuleSet::read_counts_locked() const {
    const NftResult result = run_nft("list counters table inet " + table_, true);
    return result.ok ? counts_of(result.output) : std::nullopt;
}

void SessionRuleSet::remove() noexcept {
    try {
        std::lock_guard guard(lock_);
        if (table_.empty())
            return;
        if (std::optional<RuleSetCounts> counts = read_counts_locked())
            removed_counts_ += *counts;
        NftResult result = run_nft_in(owner_.get(), "delete table inet " + table_, false);
        if (!result.ok && persistent_)
            result = run_nft("delete table inet " + table_, false);  // orphaned: anyone's to remove
        if (result.ok)
            log_("rule set " + table_ + " removed");
        else
            log_("cannot remove the rule set " + table_ + ": " + result.error +
                 (owned_ && !persistent_ ? " (it goes with the session's netlink socket, closed now)" : ""));
        owner_.reset();
        owner_fd_ = -1;
        if (watch_)
            watch_->rest();
        table_.clear();
        commands_.clear();
        contents_ = {};
    } catch (const std::exception& error) {
        log_(std::string("cannot remove the rule set: ") + error.what());
    }
}

bool SessionRuleSet::installed() const {
    std::lock_guard guard(lock_);
    return !table_.empty();
}

std::string SessionRuleSet::table() const {
    std::lock_guard guard(lock_);
    return table_;
}

RuleSetCounts SessionRuleSet::dropped() const {
    std::lock_guard guard(lock_);
    RuleSetCounts counts = removed_counts_;
    if (!table_.empty())
        if (std::optional<RuleSetCounts> current = read_counts_locked())
            counts += *current;
    return counts;
}

bool SessionRuleSet::remove_leftover(const std::string& table, const Log& log) {
    const std::string shown = printable_text(table, kReasonLimit);
    if (!is_table_name(table)) {
        log("record of an earlier run names the rule set \"" + shown + "\", not one of ours; left alone");
        return false;
    }
    const NftResult result = run_nft("delete table inet " + table, false);
    if (result.ok)
        log("rule set " + table + " left by an earlier run removed");
    else if (result.error.find("No such file or directory") != std::string::npos)
        log("rule set " + table + " of an earlier run is no longer there; nothing removed");
    else
        log("cannot remove the rule set " + table + " left by an earlier run: " + result.error);
    return result.ok;
}

std::string SessionRuleSet::lifted_line(const std::string& table) {
    return "lifted the rule set " + table +
           " that an earlier run left when it was killed (it held back the VPN's networks until now)";
}

void SessionRuleSet::remove_orphans_locked() {
    std::vector<TableState> tables;
    try {
        tables = inet_tables();
    } catch (const PlatformError& error) {
        log_(std::string("cannot look for rule sets left by dead runs: ") + error.what());
        return;
    }
    for (const TableState& state : tables) {
        if (!state.orphaned() || state.name == table_ || !is_table_name(state.name))
            continue;
        const NftResult result = run_nft("delete table inet " + state.name, false);
        log_(result.ok ? "rule set " + state.name + " left by a run that ended without removing it: removed"
                       : "cannot remove the rule set " + state.name + " left by a dead run: " + result.error);
        if (result.ok && keeping_.lifted)
            keeping_.lifted(lifted_line(state.name));
    }
}

// The table's head as nftables writes it: the table is made anew in the
// transaction, so one of the name left behind goes in it, and one of the
// other name (a restart's) stands until the transaction is done. An owned
// table is the session's netlink socket's alone: another program can
// neither change nor delete it, a flush of the whole rule set passes it
// by, and it goes when the socket closes (unless the kernel keeps it:
// make_table).
std::string SessionRuleSet::table_head(const std::string& table, bool owned) {
    const std::string inet = "inet " + table;
    return "add table " + inet + "\ndelete table " + inet + "\nadd table " + inet + (owned ? " { flags owner; }" : "") +
           "\n";
}

void SessionRuleSet::make_owner_locked() {
    const std::set<int> before = netfilter_request_sockets();
    owner_.reset(nft_ctx_new(NFT_CTX_DEFAULT));
    std::set<int> after = netfilter_request_sockets();
    for (const int fd : before)
        after.erase(fd);
    owner_fd_ = owner_ && after.size() == 1 ? *after.begin() : -1;
}

void SessionRuleSet::put_table_in_place_locked(const std::string& table, const RuleSetContents& contents) {
    const bool replacing = !table_.empty();
    const std::string commands = table_contents(table, contents);
    NftResult result;
    if (!owner_ && netfilter_netlink_opens(result)) {
        make_owner_locked();
        if (!owner_)
            result.error = "cannot make an nftables context";
    }
    bool owned = replacing ? owned_ : true;
    bool persistent = replacing ? persistent_ : owner_fd_ >= 0 && persist_offered_.value_or(true);
    if (owner_) {
        result = make_and_fill(owner_.get(), owner_fd_, table, persistent, table_head(table, owned), commands);
        if (!result.ok && persistent && !replacing && result.kernel_lacks) {
            // Before Linux 6.9 an owned table goes with its socket.
            persist_offered_ = false;
            persistent = false;
            log_("the kernel keeps no table past its owner (" + result.error + "): the rule set " + table +
                 " goes with this process, and a killed run leaves the VPN's networks to the routes it leaves");
            result = run_nft_in(owner_.get(), table_head(table, owned) + commands, false);
        } else if (!persistent && !replacing && owner_fd_ < 0) {
            log_("the rule set's own netlink socket was not found alone: the rule set " + table +
                 " goes with this process");
        }
    }
    if (!result.ok && owner_ && owned && !replacing) {
        // A kernel that keeps no table for one socket alone refuses the
        // flag: the table is another program's to remove, and is watched.
        NftResult plain = run_nft_in(owner_.get(), table_head(table, false) + commands, false);
        if (plain.ok) {
            log_("the kernel keeps no table for one program alone (" + result.error + "): the rule set " + table +
                 " is watched instead");
            owned = false;
            persistent = false;
        }
        result = plain;
    }
    if (!result.ok) {
        if (!replacing) {
            owner_.reset();
            owner_fd_ = -1;
        }
        throw PlatformError(result.kernel_lacks ? kErrorNotSupported : kErrorFail, refusal(table, result));
    }
    if (persistent)
        persist_offered_ = true;
    if (replacing) {
        // Both stand now: the earlier goes, its count kept.
        if (std::optional<RuleSetCounts> counts = read_counts_locked())
            removed_counts_ += *counts;
        const NftResult removed = run_nft_in(owner_.get(), "delete table inet " + table_, false);
        if (!removed.ok)
            log_("cannot remove the rule set " + table_ + " replaced by " + table + ": " + removed.error);
    }
    table_ = table;
    owned_ = owned;
    persistent_ = persistent;
    commands_ = commands;
    contents_ = contents;
    reference_ = listing_locked();
    remove_orphans_locked();
    if (!watch_) {
        // The first table: from now on netfilter's notifications are heard.
        // A table removed before they were is found by the first look.
        try {
            watch_ = std::make_unique<RuleSetWatch>(
                [this](const std::vector<NftablesBatch>& batches, bool lost, const std::string& deaf) {
                    heard(batches, lost, deaf);
                });
        } catch (const PlatformError& error) {
            throw PlatformError(kErrorFail,
                                "the rule set " + table + " cannot be watched: " + std::string(error.what()));
        }
    }
    watch_->look(table, owned);
    log_("rule set " + table + (replacing ? " in place of the earlier" : " in place") +
         ": packets for the VPN's networks leave by the tunnel only");
}

bool SessionRuleSet::own_orphan_locked() {
    if (!persistent_ || !stands_orphaned(table_))
        return false;
    make_owner_locked();
    const int error = owner_ && owner_fd_ >= 0 ? own_table(owner_fd_, table_, kTableOwnerFlag | kTablePersistFlag)
                                               : ENOTSOCK;
    log_(error == 0 ? "rule set " + table_ + " lost its netlink socket; owned again, it stood throughout"
                    : "rule set " + table_ + " lost its netlink socket and cannot be owned again: " +
                          std::string(std::strerror(error)));
    return true;
}

// A listing is refused now and then while another transaction changes the
// rule set (its dump interrupted): it is asked again, a few times.
std::string SessionRuleSet::listing_locked() const {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const NftResult result = run_nft("list table inet " + table_, false, NFT_CTX_OUTPUT_STATELESS);
        if (result.ok)
            return without_owner_names(result.output);
        if (result.error.find("No such file or directory") != std::string::npos)
            break;  // not there
    }
    return {};
}

SessionRuleSet::Absence SessionRuleSet::absence() const {
    std::lock_guard guard(lock_);
    return absence_;
}

RuleSetWatchCounts SessionRuleSet::watch_counts() const {
    std::lock_guard guard(lock_);
    return watch_ ? watch_->counts() : RuleSetWatchCounts{};
}

// After a transaction that may have touched the table (or notifications
// lost, or the table found gone) it is looked at: one orphaned meanwhile is
// owned again, and one that is not as the session made it is put back
// whole, in one transaction. Callbacks go without the lock.
void SessionRuleSet::heard(const std::vector<NftablesBatch>& batches, bool lost, const std::string& deaf) {
    std::string line;
    std::string ending = deaf;
    {
        std::lock_guard guard(lock_);
        if (table_.empty())
            return;
        const NftablesBatch* cause = nullptr;
        for (const NftablesBatch& batch : batches)
            if (!cause && batch.touches(table_))
                cause = &batch;
        // The watch calls only when there is reason to look: a transaction
        // that may have touched the table, or one elsewhere that found it
        // gone (a table that goes with its owner's socket goes without a
        // notification of its own).
        if (ending.empty() && (!batches.empty() || lost)) {
            std::string now = listing_locked();
            if (!now.empty() && reference_.empty())
                reference_ = now;  // the listing after the session's change failed: this one stands for it
            if (!now.empty() && now == reference_)
                return;
            // Orphaned, the table kept what it held: owned again, it is
            // looked at as it stands.
            if (!now.empty() && own_orphan_locked() && (now = listing_locked()) == reference_)
                return;
            const auto since = cause              ? cause->heard
                               : !batches.empty() ? batches.front().heard
                                                  : std::chrono::steady_clock::now();
            std::string what = "rule set " + table_ + (now.empty() ? " was removed" : " was changed");
            if (cause && cause->pid)
                what += " by " + printable_text(cause->process, 64) + " (process " + std::to_string(cause->pid) + ")";
            if (cause && !cause->unreadable.empty())
                log_("netfilter's notification not read: " + printable_text(cause->unreadable, kReasonLimit));
            if (!now.empty()) {
                log_("rule set " + table_ + " differs from the session's " + first_difference(reference_, now));
                if (std::optional<RuleSetCounts> counts = read_counts_locked())
                    removed_counts_ += *counts;
            }
            // An owned table that stands is only deleted first (see table_head).
            const std::string inet = "inet " + table_;
            const std::string head = owned_ && !now.empty()
                                         ? "delete table " + inet + "\nadd table " + inet + " { flags owner; }\n"
                                         : table_head(table_, owned_);
            const std::string& fill = commands_;
            NftResult result = make_and_fill(owner_.get(), owner_fd_, table_, persistent_, head, fill);
            if (!result.ok && (now.empty() || persistent_)) {
                // The owner's socket itself may be what went: a new one
                // owns the table from now on.
                make_owner_locked();
                persistent_ = persistent_ && owner_fd_ >= 0;
                if (owner_)
                    result = make_and_fill(owner_.get(), owner_fd_, table_, persistent_, table_head(table_, owned_), fill);
            }
            if (!result.ok) {
                ending = what + " and cannot be put back: " + result.error;
            } else {
                const auto gone = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - since);
                ++absence_.times;
                absence_.microseconds += static_cast<uint64_t>(gone.count());
                reference_ = listing_locked();
                char after[32];
                std::snprintf(after, sizeof after, "%.1f ms", static_cast<double>(gone.count()) / 1000.0);
                line = what + "; put back after " + after;
            }
        }
    }
    if (!line.empty()) {
        if (keeping_.restored)
            keeping_.restored(line);  // to the log as well
        else
            log_(line);
    }
    if (!ending.empty()) {
        log_(ending);
        if (keeping_.lost)
            keeping_.lost(ending);
    }
}

}  // namespace kovplatform::detail
