// The rule set's watch hears netfilter's own notifications: in a network
// namespace of its own, another program's delete of a table, or its flush
// of the whole rule set, comes as one transaction that names the table as
// deleted and the program that made it; a transaction on other tables does
// not name it.
#include <gtest/gtest.h>

#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <poll.h>

#include <string>
#include <vector>

#include "netfilter_monitor.h"
#include "netlink_message_builder.h"
#include "nftables_namespace_test.h"
#include "test_support.h"
#include "tun_channel_test_support.h"

using kovplatform::detail::NetfilterMonitor;
using kovplatform::detail::NftablesBatch;

namespace {

class NetfilterMonitorTest : public kovtest::NftablesNamespaceTest {
protected:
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

// A notification as the kernel writes it: a message of nf_tables of that
// kind and family, naming the table unless it is empty.
std::vector<uint8_t> notification(uint8_t kind, uint8_t family, const std::string& table) {
    nfgenmsg generic{};
    generic.nfgen_family = family;
    kovtest::NetlinkMessage message(static_cast<uint16_t>(NFNL_SUBSYS_NFTABLES << 8 | kind), generic);
    if (!table.empty())
        message.text(NFTA_TABLE_NAME, table);  // the first attribute of each kind
    return message.bytes();
}

// What a transaction may have touched: the inet table it names, or every
// table where a change names none (a flush of the whole rule set may come
// so, of every family), not a table of the name in another family.
TEST_F(NetfilterMonitorTest, ATransactionTouchesTheTablesItNamesOrEveryOne) {
    struct Case {
        const char* name;
        std::vector<uint8_t> message;
        bool touches;
    };
    const Case cases[] = {
        {"the table's rule", notification(NFT_MSG_DELRULE, NFPROTO_INET, "tirnel_x0"), true},
        {"another table's chain", notification(NFT_MSG_DELCHAIN, NFPROTO_INET, "other"), false},
        {"the name in another family", notification(NFT_MSG_DELRULE, NFPROTO_IPV4, "tirnel_x0"), false},
        {"a table of every family, named", notification(NFT_MSG_DELTABLE, NFPROTO_UNSPEC, "tirnel_x0"), true},
        {"no table named", notification(NFT_MSG_DELTABLE, NFPROTO_UNSPEC, ""), true},
        {"no inet table named", notification(NFT_MSG_DELTABLE, NFPROTO_INET, ""), true},
    };
    NetfilterMonitor monitor;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<NftablesBatch> done;
        monitor.take(c.message, done);
        monitor.take(notification(NFT_MSG_NEWGEN, NFPROTO_UNSPEC, ""), done);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].touches("tirnel_x0"), c.touches);
        EXPECT_EQ(done[0].unreadable, "");
    }
}

}  // namespace
