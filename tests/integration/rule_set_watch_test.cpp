// The rule set's watch looks at the session's table (a listing, for the
// session) only where a transaction may have touched it: a change of the
// table, or of every table, or the table found gone without a word, or
// notifications lost; another program's changes of its own tables lead to
// no look. Each case runs in a network namespace of its own; the looks are
// counted through the watch's callback, once the watch has heard the
// transaction, never by waiting a while.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "nftables_namespace_test.h"
#include "rule_set_watch.h"
#include "session_rule_set.h"
#include "test_support.h"
#include "tun_channel_test_support.h"

using kovplatform::detail::NftablesBatch;
using kovplatform::detail::RuleSetWatch;
using kovplatform::detail::RuleSetWatchCounts;

namespace {

const std::string kTable = "tirnel_x0";

class RuleSetWatchTest : public kovtest::NftablesNamespaceTest {
protected:

    // Runs the nft commands as one transaction and waits until the watch
    // has heard it; the counts then.
    static RuleSetWatchCounts transact(const std::function<RuleSetWatchCounts()>& counts,
                                       const std::string& commands) {
        const uint64_t heard = counts().transactions;
        kovtest::run_ok({"nft", commands});
        return heard_after(counts, heard);
    }

    // Waits until the watch has heard more than that many transactions;
    // the counts then.
    static RuleSetWatchCounts heard_after(const std::function<RuleSetWatchCounts()>& counts, uint64_t heard) {
        RuleSetWatchCounts now;
        EXPECT_TRUE(kovtest::wait_until([&] {
            now = counts();
            return now.transactions > heard;
        }));
        EXPECT_EQ(now.transactions, heard + 1);
        return now;
    }
};

// A watch whose callback counts its calls (each a listing for the session)
// and can be held, as a slow listing holds it.
class HeldWatch {
public:
    HeldWatch()
        : watch_([this](const std::vector<NftablesBatch>&, bool lost, const std::string&) {
              std::unique_lock guard(lock_);
              ++calls_;
              lost_calls_ += lost ? 1 : 0;
              open_.wait(guard, [this] { return !held_; });
          }) {}
    RuleSetWatchCounts counts() const { return watch_.counts(); }
    RuleSetWatch& watch() { return watch_; }
    void hold(bool held) {
        std::lock_guard guard(lock_);
        held_ = held;
        open_.notify_all();
    }
    int lost_calls() {
        std::lock_guard guard(lock_);
        return lost_calls_;
    }
    int calls() {
        std::lock_guard guard(lock_);
        return calls_;
    }
    ~HeldWatch() { hold(false); }

private:
    std::mutex lock_;
    std::condition_variable open_;
    bool held_ = false;
    int calls_ = 0;
    int lost_calls_ = 0;
    RuleSetWatch watch_;  // last: its thread calls the members above
};

const std::string kWholeSetUp = "flush ruleset; add table inet " + kTable + "; add chain inet " + kTable +
                                " leaving; add set inet " + kTable + " outside4 { type ipv4_addr; }; " +
                                "add table ip " + kTable + "; add chain ip " + kTable + " leaving; " +
                                "add table inet other; add chain inet other c; add set inet other s { type ipv4_addr; }";

TEST_F(RuleSetWatchTest, OnlyAChangeThatMayTouchTheTableLeadsToALook) {
    struct Case {
        const char* name;
        std::string set_up;
        std::string change;
        uint64_t looks;
    };
    const std::string own = "inet " + kTable + " ";
    const Case cases[] = {
        {"a rule of another table", kWholeSetUp, "add rule inet other c accept", 0},
        {"an element of another table", kWholeSetUp, "add element inet other s { 10.1.0.1 }", 0},
        {"the same name in another family", kWholeSetUp, "add rule ip " + kTable + " leaving accept", 0},
        {"another table made and deleted", kWholeSetUp, "add table inet tirnel_x1; delete table inet other", 0},
        {"another table's flush", kWholeSetUp + "; add rule inet other c accept", "flush table inet other", 0},
        {"a rule of the table", kWholeSetUp, "add rule " + own + "leaving accept", 1},
        {"an element of the table", kWholeSetUp, "add element " + own + "outside4 { 10.1.0.1 }", 1},
        {"a rule deleted (the chain flushed)", kWholeSetUp + "; add rule " + own + "leaving accept",
         "flush chain " + own + "leaving", 1},
        {"the chain deleted", kWholeSetUp, "delete chain " + own + "leaving", 1},
        {"the table deleted", kWholeSetUp, "delete table " + own, 1},
        {"the whole rule set flushed", kWholeSetUp, "flush ruleset", 1},
        // No notification says so: a table that goes with its owner's socket.
        {"the table gone unannounced", "flush ruleset; add table inet other", "add table inet elsewhere", 1},
    };
    HeldWatch held;
    held.watch().look(kTable, false);
    ASSERT_TRUE(kovtest::wait_until([&] { return held.counts().looks == 1; }));
    const auto counts = [&] { return held.counts(); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RuleSetWatchCounts before = transact(counts, c.set_up);
        const RuleSetWatchCounts after = transact(counts, c.change);
        EXPECT_EQ(after.looks - before.looks, c.looks);
    }
    EXPECT_EQ(held.lost_calls(), 1) << "only the first look, asked for";
    kovtest::run_command("nft flush ruleset");
}

// Notifications lost while the watch was busy (its socket's buffer ran
// full: here, one transaction of another program says more than the buffer
// holds) lead to a look, whatever tables they named.
TEST_F(RuleSetWatchTest, LostNotificationsLeadToALook) {
    kovtest::run_ok({"nft", kWholeSetUp});
    HeldWatch held;
    held.hold(true);
    held.watch().look(kTable, false);
    ASSERT_TRUE(kovtest::wait_until([&] { return held.calls() == 1; }));  // held in its first look
    kovtest::TempDir dir;
    std::string elements;
    for (int i = 0; i < 100000; ++i)
        elements += (elements.empty() ? "" : ", ") + std::string("10.") + std::to_string(i >> 16) + "." +
                    std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
    kovtest::write_file(dir.file("flood.nft"), "add element inet other s { " + elements + " }\n");
    kovtest::run_ok({"nft", "-f", dir.file("flood.nft")});
    held.hold(false);
    ASSERT_TRUE(kovtest::wait_until([&] { return held.counts().looks == 2; })) << held.counts().transactions;
    EXPECT_TRUE(kovtest::wait_until([&] { return held.lost_calls() == 2; }));
    kovtest::run_command("nft flush ruleset");
}

// nft reading its commands, one transaction a line, from a pipe the test
// writes; its socket (and what it owns) goes when the pipe is closed.
class NftOnAPipe {
public:
    explicit NftOnAPipe(const std::string& fifo) : fifo_(fifo) {
        if (mkfifo(fifo.c_str(), 0600) != 0 ||
            !nft_.start({"sh", "-c", "exec nft -i < " + fifo}, kovtest::ChildProcess::Options{}))
            return;
        kovtest::wait_until([&] { return (to_nft_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; });
    }
    ~NftOnAPipe() { end(); }
    bool send(const std::string& line) {
        const std::string text = line + "\n";
        return to_nft_ >= 0 && write(to_nft_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Closes the pipe; nft's exit status once it has read the rest and ended.
    int end() {
        if (to_nft_ >= 0)
            close(to_nft_);
        to_nft_ = -1;
        return nft_.wait();
    }

private:
    std::string fifo_;
    kovtest::ChildProcess nft_;
    int to_nft_ = -1;
};

// An owned table goes with its owner's socket, unannounced, in a storm of
// another program's changes of its own table, where the watch asks the
// kernel about the table once in a few of the storm's bursts: the watch
// still looks, also where the storm ends a moment after, with nothing more
// to hear. The storm itself, while the table stands, leads to no look.
TEST_F(RuleSetWatchTest, TableGoneUnannouncedInAStormLeadsToALook) {
    kovtest::run_ok({"nft", "add table inet other; add set inet other s { type ipv4_addr; }"});
    kovtest::TempDir dir;
    NftOnAPipe owner(dir.file("owner"));
    ASSERT_TRUE(owner.send("add table inet " + kTable + " { flags owner; }"));
    ASSERT_TRUE(kovtest::wait_until([&] {
        return kovtest::command_output("nft list tables").find("table inet " + kTable) != std::string::npos;
    }));
    HeldWatch held;
    held.watch().look(kTable, true);
    ASSERT_TRUE(kovtest::wait_until([&] { return held.counts().looks == 1; }));
    NftOnAPipe changer(dir.file("changer"));
    const auto change = [&](int i) {
        return changer.send(i % 2 ? "delete element inet other s { 10.1.0.1 }" : "add element inet other s { 10.1.0.1 }");
    };
    // Hundreds a second, so that the watch's pauses gather them.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(change(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(held.counts().looks, 1u) << "another program's changes of its own table";
    EXPECT_EQ(owner.end(), 0);  // its table gone with it
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(change(i));
    EXPECT_EQ(changer.end(), 0);
    EXPECT_TRUE(kovtest::wait_until([&] { return held.counts().looks >= 2; })) << held.counts().transactions;
    EXPECT_EQ(held.lost_calls(), 1) << "only the first look, asked for";
    kovtest::run_command("nft flush ruleset");
}

// The session's rule set passes the watch its table's name: another
// program's changes lead to no listing, the session's own change of its
// table (what lies outside, as the local subnets change) to one.
TEST_F(RuleSetWatchTest, SessionRuleSetListsOnlyForItsOwnTable) {
    using kovplatform::detail::IpAddress;
    using kovplatform::detail::SessionRuleSet;
    kovtest::run_ok({"ip", "link", "set", "lo", "up"});
    std::vector<std::string> log;
    std::mutex log_lock;
    SessionRuleSet rule_set([&](std::string_view line) {
        std::lock_guard guard(log_lock);
        log.emplace_back(line);
    });
    kovplatform::detail::RuleSetContents contents;
    contents.tunnel = 1;
    contents.socket_mark = 0x7270;
    contents.networks = {{IpAddress::parse("10.0.0.0").value(), 8}};
    rule_set.install(kTable, contents);
    const auto counts = [&] { return rule_set.watch_counts(); };
    ASSERT_TRUE(kovtest::wait_until([&] { return counts().looks == 1; }));
    const RuleSetWatchCounts start = transact(counts, "add table inet other; add chain inet other c");
    for (int i = 0; i < 20; ++i)
        transact(counts, "add rule inet other c accept");
    EXPECT_EQ(counts().looks, start.looks);
    const uint64_t heard = counts().transactions;
    rule_set.replace_outside({{IpAddress::parse("10.9.0.0").value(), 16}}, {});
    EXPECT_EQ(heard_after(counts, heard).looks, start.looks + 1);
    // Once the table is removed (a look at its removal or none), nothing
    // more is looked at.
    const uint64_t standing = counts().transactions;
    rule_set.remove();
    const RuleSetWatchCounts removed = heard_after(counts, standing);
    EXPECT_EQ(transact(counts, "add rule inet other c accept").looks, removed.looks) << "no table, no look";
    kovtest::run_command("nft flush ruleset");
}

}  // namespace
