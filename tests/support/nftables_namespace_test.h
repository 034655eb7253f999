#pragma once
// A test of nftables in a network namespace of its own: each case enters a
// new one (its tables go with it), or is skipped where it cannot (not
// root, no nft).
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

namespace kovtest {

class NftablesNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for network namespaces";
        if (access("/usr/sbin/nft", X_OK) != 0)
            GTEST_SKIP() << "no nft";
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "cannot create a network namespace";
    }
};

}  // namespace kovtest
