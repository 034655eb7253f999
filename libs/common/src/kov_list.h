#pragma once
// Intrusive lists that carry packets between the tunnel's threads:
// CKovNode (node base), CKovNodeList (plain list that owns its nodes),
// CKovSafeList (the same with its own lock) and CKovBufNode (a node owning
// one 2048-byte packet buffer).
#include <cstdint>
#include <mutex>

// A recursive critical section.
class kov_mutex {
public:
    void lock() { m_mutex.lock(); }
    bool try_lock() { return m_mutex.try_lock(); }
    void unlock() { m_mutex.unlock(); }

private:
    std::recursive_mutex m_mutex;
};

// A new critical section, or null.
kov_mutex* kov_mutex_create();
void kov_mutex_destroy(kov_mutex* mutex);
int kov_mutex_lock(kov_mutex* mutex);
// Leaves the critical section; returns 0.
int kov_mutex_unlock(kov_mutex* mutex);

class CKovNode {
public:
    CKovNode() = default;
    virtual ~CKovNode() = default;
    CKovNode(const CKovNode&) = delete;
    CKovNode& operator=(const CKovNode&) = delete;

    CKovNode* m_pPrev = nullptr;
    CKovNode* m_pNext = nullptr;
};

// A doubly linked list of nodes that owns them: destroying the list deletes
// every node still in it. No lock.
class CKovNodeList {
public:
    CKovNodeList() = default;
    virtual ~CKovNodeList();
    CKovNodeList(const CKovNodeList&) = delete;
    CKovNodeList& operator=(const CKovNodeList&) = delete;

    // Appends a node that is in no list; false (node untouched) for a null
    // node or one that is linked.
    bool AddTail(CKovNode* node);
    // Detaches and returns the first node, or null when empty.
    CKovNode* RemoveHeadUnlocked();
    uint32_t GetCount() const { return m_nCount; }
    CKovNode* GetHead() const { return m_pFirst; }
    CKovNode* GetTail() const { return m_pLast; }

protected:
    CKovNode* m_pFirst = nullptr;
    CKovNode* m_pLast = nullptr;
    uint32_t m_nCount = 0;
};

// A node list with its own critical section. RemoveHead locks by itself;
// the owner holds GetLock() around AddTail and reading the count (or uses
// AddTailLocked and GetCountLocked).
class CKovSafeList : public CKovNodeList {
public:
    // Throws the text "mutex construct failure" when the lock cannot be made.
    CKovSafeList();
    ~CKovSafeList() override;

    CKovNode* RemoveHead();
    bool AddTailLocked(CKovNode* node);
    uint32_t GetCountLocked();
    kov_mutex* GetLock() const { return m_pLock; }

private:
    kov_mutex* m_pLock;
};

// A node owning one packet buffer. Producers write a packet at some offset
// and point m_pData at it, leaving room in front for headers.
class CKovBufNode : public CKovNode {
public:
    static constexpr uint32_t kCapacity = 2048;
    // Throws the text "memory allocation failure" when the buffer cannot be
    // allocated.
    CKovBufNode();
    ~CKovBufNode() override;

    unsigned char* m_pBuf;
    uint32_t m_nCapacity = kCapacity;
    unsigned char* m_pData = nullptr;
    uint32_t m_nDataLen = 0;
};
