// What a session's rule set watch costs while another program changes its
// own nftables tables, in a network namespace of the benchmark's own. The
// other program (nft, one transaction per line of its input) adds and
// deletes an element of a set of its own, 2,000 times a turn as fast as it
// can, on three sides: alone; beside the session's table put in place by
// nft (the same rules and sets, no owner, no watch); and beside a
// session's rule set (its owned table and its watch). Each side takes two
// turns an iteration, in an order and its reverse; then one turn of 100
// changes at 100 a second beside a session. Reported: the other program's
// changes per second beside the session against alone (ratio_rate, goal
// at least 0.9), and its two parts: beside the table against alone
// (ratio_rate_table: the other program reads the session's table with the
// rest of the rule set) and beside the session against the table alone
// (ratio_rate_watch: what the watch adds); the watch's CPU per foreign
// change (host_us_per_change, and at 100 a second
// host_us_per_change_at_100_per_s, on the watch thread's own CPU clock,
// goal under 20 us) and against the other program's own CPU beside it
// (ratio_host_vs_changer); the other program's CPU per change on each
// side; and the watch's looks per change (0: no listing for another's
// table).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rule_set_watch.h"
#include "session_rule_set.h"
#include "support/bench_statistics.h"
#include "support/thread_cpu.h"

extern char** environ;

namespace {

using kovbench::max_of;
using kovbench::min_of;
using kovplatform::detail::IpAddress;
using kovplatform::detail::RuleSetContents;
using kovplatform::detail::RuleSetWatchCounts;
using kovplatform::detail::SessionRuleSet;

constexpr int kChanges = 2000;  // a turn's: half a second or so, long enough to outlast a
                                // scheduler's hiccup
const char* const kNft = "/usr/sbin/nft";

// What the other program did in a turn.
struct Turn {
    double seconds = 0;      // from its start to its end
    double cpu_seconds = 0;  // its own (user and system)
};

struct Totals {
    double seconds = 0;
    double cpu_seconds = 0;
    void add(const Turn& turn) {
        seconds += turn.seconds;
        cpu_seconds += turn.cpu_seconds;
    }
};

// What the session's watch did in the session's turns.
struct WatchTotals {
    double cpu_seconds = 0;
    uint64_t heard = 0;
    uint64_t looks = 0;
};

// The other program's input: its changes, one transaction a line, in a
// memory file that goes with its descriptor.
class Changes {
public:
    Changes() : fd_(memfd_create("changes", MFD_CLOEXEC)) {
        // nft keeps what its interactive mode read in $HOME/.nft.history,
        // read as it starts and written as it ends: a home that does not
        // exist keeps every turn alike and leaves nothing behind.
        const char* state = std::getenv("TIRNEL_STATE_DIR");
        for (char** variable = environ; *variable; ++variable)
            if (std::string_view(*variable).substr(0, 5) != "HOME=")
                environment_.emplace_back(*variable);
        environment_.push_back(std::string("HOME=") + (state ? state : "/nonexistent") + "/no-such-home");
        for (std::string& variable : environment_)
            environment_pointers_.push_back(variable.data());
        environment_pointers_.push_back(nullptr);
        std::string lines;
        for (int i = 0; i < kChanges / 2; ++i)
            lines += "add element inet changer s { 10.0.0.1 }\ndelete element inet changer s { 10.0.0.1 }\n";
        if (fd_ < 0 || write(fd_, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size()))
            fd_ = -1;
    }
    ~Changes() {
        if (fd_ >= 0)
            close(fd_);
    }
    Changes(const Changes&) = delete;
    Changes& operator=(const Changes&) = delete;
    bool valid() const { return fd_ >= 0; }

    // Runs nft over the changes from the start; nullopt when it failed.
    std::optional<Turn> run() const {
        if (lseek(fd_, 0, SEEK_SET) != 0)
            return std::nullopt;
        return run_from(fd_, [] { return true; });
    }

    // Runs nft over count of the changes, handed one at a time with the
    // pause between (a program that changes its tables now and then).
    std::optional<Turn> run_paced(int count, std::chrono::milliseconds pause) const {
        int pipe_ends[2];
        if (pipe2(pipe_ends, O_CLOEXEC) != 0)
            return std::nullopt;
        int writing = pipe_ends[1];
        std::optional<Turn> turn = run_from(pipe_ends[0], [&] {
            close(pipe_ends[0]);
            bool written = true;
            for (int i = 0; i < count && written; ++i) {
                const std::string_view line = i % 2 ? "delete element inet changer s { 10.0.0.1 }\n"
                                                    : "add element inet changer s { 10.0.0.1 }\n";
                written = write(writing, line.data(), line.size()) == static_cast<ssize_t>(line.size());
                std::this_thread::sleep_for(pause);
            }
            close(writing);
            writing = -1;
            return written;
        });
        if (writing >= 0)
            close(writing);
        return turn;
    }

private:
    // Runs nft with its input from the descriptor while feed runs.
    template <typename Feed>
    std::optional<Turn> run_from(int input, Feed feed) const {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        char* const argv[] = {const_cast<char*>(kNft), const_cast<char*>("-i"), nullptr};
        const auto start = std::chrono::steady_clock::now();
        pid_t child = -1;
        const int spawned = posix_spawn(&child, kNft, &actions, nullptr, argv, environment_pointers_.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            return std::nullopt;
        const bool fed = feed();
        int status = 0;
        rusage usage{};
        if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !fed)
            return std::nullopt;
        Turn turn;
        turn.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        turn.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
        return turn;
    }

    int fd_;
    std::vector<std::string> environment_;
    std::vector<char*> environment_pointers_;
};

bool nft(const std::string& commands) {
    const std::string command = std::string(kNft) + " '" + commands + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Runs nft over the commands given on its input.
bool nft_input(const std::string& commands) {
    FILE* pipe = popen((std::string(kNft) + " -f - >/dev/null 2>&1").c_str(), "w");
    if (!pipe)
        return false;
    const bool written = fwrite(commands.data(), 1, commands.size(), pipe) == commands.size();
    return pclose(pipe) == 0 && written;
}

// What a command wrote; empty when it failed.
std::string output_of(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    char buffer[4096];
    size_t n = 0;
    while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0)
        output.append(buffer, n);
    return output;
}

// The session's table as nft lists it, without its owner (flag and
// comment): the same table put in place by nft stands without a session,
// and without a watch.
std::string unowned_copy(const std::string& table) {
    std::string listing = output_of(std::string(kNft) + " -s list table inet " + table + " 2>/dev/null");
    for (const std::string_view mark : {std::string_view("flags owner"), std::string_view(" # progname ")}) {
        for (size_t at = listing.find(mark); at != std::string::npos; at = listing.find(mark, at)) {
            const size_t end = listing.find('\n', at);
            listing.erase(at, end == std::string::npos ? std::string::npos : end - at);
        }
    }
    return listing;
}

// A session's rule set as the TUN channel makes it, with its watch (the one
// thread it starts).
class Session {
public:
    Session() : rule_set_([](std::string_view) {}) {
        RuleSetContents contents;
        contents.tunnel = 1;
        contents.socket_mark = 0x7270;
        contents.networks = {{IpAddress::parse("10.0.0.0").value(), 8}, {IpAddress::parse("fd00::").value(), 8}};
        contents.outside = {{IpAddress::parse("10.1.0.0").value(), 24}};
        contents.addresses = {IpAddress::parse("10.8.0.2").value()};
        watch_.start([&] { rule_set_.install(SessionRuleSet::table_name("tirnel0"), contents); });
    }
    // Whether the watch's first look, which the start asks for, is done.
    bool started() const {
        for (int wait = 0; wait < 10000 && counts().looks == 0; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return counts().looks != 0;
    }
    double watch_cpu_seconds() const { return watch_.cpu_seconds(); }
    RuleSetWatchCounts counts() const { return rule_set_.watch_counts(); }

private:
    SessionRuleSet rule_set_;
    kovbench::ThreadGroup watch_;
};

enum class Side { Alone, TableOnly, Session, SessionPaced };

constexpr int kPacedChanges = 100;                    // a paced turn's,
constexpr std::chrono::milliseconds kPacedPause{10};  // a hundred a second

// One turn of the other program's changes beside a session; false when
// something failed.
template <typename Run>
bool measure_session_turn(Run run, int changes, Totals& totals, WatchTotals& watch) {
    Session session;
    if (!session.started())
        return false;
    const RuleSetWatchCounts start = session.counts();
    const double cpu_before = session.watch_cpu_seconds();
    const std::optional<Turn> turn = run();
    const uint64_t expected = start.transactions + static_cast<uint64_t>(changes);
    RuleSetWatchCounts end = session.counts();
    // The watch may still be reading the last notifications.
    for (int wait = 0; wait < 10000 && end.transactions < expected; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        end = session.counts();
    }
    if (!turn || end.transactions < expected)
        return false;
    totals.add(*turn);
    watch.cpu_seconds += session.watch_cpu_seconds() - cpu_before;
    watch.heard += end.transactions - start.transactions;
    watch.looks += end.looks - start.looks;
    return true;
}

// One turn of the other program's changes on that side; false when
// something failed.
bool measure_turn(Side side, const Changes& changes, const std::string& table, const std::string& copy,
                  Totals& totals, WatchTotals& watch) {
    if (side == Side::Session)
        return measure_session_turn([&] { return changes.run(); }, kChanges, totals, watch);
    if (side == Side::SessionPaced)
        return measure_session_turn([&] { return changes.run_paced(kPacedChanges, kPacedPause); }, kPacedChanges,
                                    totals, watch);
    if (side == Side::TableOnly && !nft_input(copy))
        return false;
    const std::optional<Turn> turn = changes.run();
    if (turn)
        totals.add(*turn);
    return (side == Side::Alone || nft("delete table inet " + table)) && turn.has_value();
}

void BM_RuleSetWatch(benchmark::State& state) {
    static const bool isolated = unshare(CLONE_NEWNET) == 0 &&
                                 nft("add table inet changer; add set inet changer s { type ipv4_addr; }");
    if (!isolated) {
        state.SkipWithError("cannot make the network namespace and the other program's table");
        return;
    }
    const Changes changes;
    const std::string table = SessionRuleSet::table_name("tirnel0");
    std::string copy;
    {
        Session session;
        copy = unowned_copy(table);
    }
    if (!changes.valid() || copy.empty()) {
        state.SkipWithError("cannot write the other program's changes or copy the session's table");
        return;
    }
    // Each side twice an iteration, in an order and its reverse: a load
    // that grows or falls meanwhile weighs on every side alike.
    // Then a turn of changes now and then beside a session.
    constexpr Side kOrder[] = {Side::Alone,   Side::TableOnly, Side::Session,     Side::Session,
                               Side::TableOnly, Side::Alone,   Side::SessionPaced};
    Totals sides[4];
    WatchTotals watches[4];
    for (auto _ : state) {
        for (const Side side : kOrder) {
            const auto index = static_cast<size_t>(side);
            if (!measure_turn(side, changes, table, copy, sides[index], watches[index])) {
                state.SkipWithError("the other program failed, or the watch did not hear its every change");
                return;
            }
        }
    }
    const Totals& alone = sides[static_cast<int>(Side::Alone)];
    const Totals& table_only = sides[static_cast<int>(Side::TableOnly)];
    const Totals& beside = sides[static_cast<int>(Side::Session)];
    const WatchTotals& watch = watches[static_cast<int>(Side::Session)];
    const WatchTotals& paced = watches[static_cast<int>(Side::SessionPaced)];
    const double changes_made = static_cast<double>(state.iterations()) * 2 * kChanges;  // on each side
    state.counters["ratio_rate"] = alone.seconds / beside.seconds;
    state.counters["ratio_rate_watch"] = table_only.seconds / beside.seconds;
    state.counters["ratio_rate_table"] = alone.seconds / table_only.seconds;
    state.counters["alone_changes_per_s"] = changes_made / alone.seconds;
    state.counters["beside_changes_per_s"] = changes_made / beside.seconds;
    state.counters["host_us_per_change"] = watch.cpu_seconds / static_cast<double>(watch.heard) * 1e6;
    state.counters["ratio_host_vs_changer"] = watch.cpu_seconds / beside.cpu_seconds;
    state.counters["changer_cpu_us_alone"] = alone.cpu_seconds / changes_made * 1e6;
    state.counters["changer_cpu_us_table"] = table_only.cpu_seconds / changes_made * 1e6;
    state.counters["changer_cpu_us_beside"] = beside.cpu_seconds / changes_made * 1e6;
    state.counters["looks_per_change"] =
        static_cast<double>(watch.looks + paced.looks) / static_cast<double>(watch.heard + paced.heard);
    state.counters["host_us_per_change_at_100_per_s"] = paced.cpu_seconds / static_cast<double>(paced.heard) * 1e6;
}

// Registered only where it can run: root (namespaces, nftables) with nft.
const bool registered = [] {
    if (geteuid() != 0 || access(kNft, X_OK) != 0) {
        std::printf("rule_set_watch_bench: skipped, needs root and nft (a namespace, nftables)\n");
        std::fflush(stdout);
        return false;
    }
    benchmark::RegisterBenchmark("BM_RuleSetWatch", BM_RuleSetWatch)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", min_of)
        ->ComputeStatistics("max", max_of);
    return true;
}();

}  // namespace
