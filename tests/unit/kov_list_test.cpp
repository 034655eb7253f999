/*
 * Checks the order and ownership rules of the node lists. Nodes leave at the head in the order
 * they joined at the tail, and a removed node is the caller's to delete. Nodes still linked are
 * deleted with the list.
 */
#include <gtest/gtest.h>

#include "kov_list.h"

namespace {

// Counts live nodes through a pointer to the test's own counter, which must outlive the nodes.
struct CountedNode : CKovNode {
    explicit CountedNode(int* live) : live_(live) { ++*live_; }
    ~CountedNode() override { --*live_; }
    int* live_;
};

TEST(KovList, RemoveHeadInOrderAndEmptyEnds) {
    int live = 0;
    CKovSafeList list;
    EXPECT_EQ(list.RemoveHead(), nullptr);
    EXPECT_EQ(list.GetCount(), 0u);
    CKovNode* nodes[3];
    for (auto& n : nodes) {
        n = new CountedNode(&live);
        ASSERT_TRUE(list.AddTailLocked(n));
    }
    EXPECT_FALSE(list.AddTail(nodes[1]));  // already linked
    EXPECT_EQ(list.GetCountLocked(), 3u);
    for (CKovNode* expected : nodes) {
        CKovNode* got = list.RemoveHead();
        EXPECT_EQ(got, expected);
        EXPECT_EQ(got->m_pNext, nullptr);
        EXPECT_EQ(got->m_pPrev, nullptr);
        delete got;
    }
    EXPECT_EQ(list.GetHead(), nullptr);
    EXPECT_EQ(list.GetTail(), nullptr);
    EXPECT_EQ(live, 0);
}

TEST(KovList, DestroyingAListDeletesItsNodes) {
    int live = 0;
    {
        CKovNodeList list;
        for (int i = 0; i < 4; ++i)
            list.AddTail(new CountedNode(&live));
        EXPECT_EQ(live, 4);
    }
    EXPECT_EQ(live, 0);
    {
        // Buffer nodes free their buffers through the virtual destructor
        // (checked by the address sanitizer build).
        CKovSafeList list;
        for (int i = 0; i < 3; ++i) {
            auto* node = new CKovBufNode;
            EXPECT_EQ(node->m_nCapacity, 2048u);
            EXPECT_EQ(node->m_nDataLen, 0u);
            // m_pData points inside the buffer, not at its start, so the buffer can only be freed
            // through m_pBuf.
            node->m_pData = node->m_pBuf + 64;
            std::lock_guard<kov_mutex> guard(*list.GetLock());
            list.AddTail(node);
        }
    }
}

}  // namespace
