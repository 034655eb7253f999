// The rule set's watch hears netfilter's own notifications: in a network
// namespace of its own, another program's delete of a table, or its flush
// of the whole rule set, comes as one transaction that names the table as
// deleted and the program that made it; a transaction on other tables does
// not name it.
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "netfilter_monitor.h"
#include "test_support.h"
#include "tun_channel_test_support.h"

using kovplatform::detail::NetfilterMonitor;
using kovplatform::detail::NftablesBatch;

namespace {

class NetfilterMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for network namespaces";
        if (access("/usr/sbin/nft", X_OK) != 0)
            GTEST_SKIP() << "no nft";
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "cannot create a network namespace";
    }

    // The transactions heard until one names the table (or the deadline).
    std::vector<NftablesBatch> hear_until(NetfilterMonitor& monitor, const std::string& table) {
        std::vector<NftablesBatch> heard;
        EXPECT_TRUE(kovtest::wait_until([&] {
            pollfd socket{monitor.fd(), POLLIN, 0};
            if (poll(&socket, 1, 100) <= 0)
                return false;
            bool lost = false;
            for (NftablesBatch& batch : monitor.drain(lost))
                heard.push_back(std::move(batch));
            EXPECT_FALSE(lost);
            for (const NftablesBatch& batch : heard)
                if (batch.touched.count(table))
                    return true;
            return false;
        }));
        return heard;
    }
};

TEST_F(NetfilterMonitorTest, AnotherProgramsDeleteOrFlushNamesTheTableAndTheProgram) {
    const char* removals[] = {"nft delete table inet tirnel_x0", "nft flush ruleset"};
    for (const char* removal : removals) {
        SCOPED_TRACE(removal);
        kovtest::run_ok({"nft", "add table inet tirnel_x0; add counter inet tirnel_x0 dropped; "
                                "add table ip other; add chain ip other c"});
        NetfilterMonitor monitor;
        kovtest::run_ok({"nft", "add rule ip other c accept"});
        ASSERT_EQ(kovtest::run_command(removal), 0);
        const std::vector<NftablesBatch> heard = hear_until(monitor, "tirnel_x0");
        ASSERT_EQ(heard.size(), 2u);
        EXPECT_TRUE(heard[0].touched.empty()) << "the other table's rule is no change of it";
        EXPECT_EQ(heard[1].deleted.count("tirnel_x0"), 1u);
        EXPECT_EQ(heard[1].process, "nft");
        EXPECT_GT(heard[1].pid, 0u);
        EXPECT_EQ(heard[1].unreadable, "");
        kovtest::run_command("nft flush ruleset");
    }
}

// Whatever the datagram, the monitor reads no byte past it: a message
// whose length says more than the datagram, or a cut attribute, is
// marked unreadable in its transaction, which still ends with its
// generation.
TEST_F(NetfilterMonitorTest, MalformedNotificationsAreMarkedNotRead) {
    NetfilterMonitor monitor;
    std::vector<NftablesBatch> done;
    // nlmsghdr (len 32, NFT_MSG_DELTABLE of nf_tables), nfgenmsg (inet),
    // then an attribute of length 16 with 12 bytes left.
    const uint8_t cut_attribute[] = {32, 0, 0, 0, 2, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     1,  0, 0, 0, 16, 0, 1, 0, 'a', 'b', 'c', 0, 0, 0, 0, 0};
    monitor.take(cut_attribute, done);
    const uint8_t too_long[] = {200, 0, 0, 0, 2, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    monitor.take(too_long, done);
    // NFT_MSG_NEWGEN with nothing after its nfgenmsg.
    const uint8_t generation[] = {20, 0, 0, 0, 15, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    monitor.take(generation, done);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0].unreadable, "");
    EXPECT_TRUE(done[0].touched.empty());
}

}  // namespace
