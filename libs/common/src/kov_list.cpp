/*
 * Queues nodes first in, first out, by linking them through their own pointers, so adding and
 * removing allocate nothing. AddTail hands a node to the list and RemoveHeadUnlocked hands it back
 * to the caller, who must then delete it or add it again. The safe list wraps these same steps in
 * its mutex.
 */
#include "kov_list.h"

#include <new>

#include "kov_log.h"

kov_mutex* kov_mutex_create() { return new (std::nothrow) kov_mutex; }

void kov_mutex_destroy(kov_mutex* mutex) { delete mutex; }

int kov_mutex_lock(kov_mutex* mutex) {
    if (!mutex)
        return -1;
    mutex->lock();
    return 0;
}

int kov_mutex_unlock(kov_mutex* mutex) {
    if (mutex)
        mutex->unlock();
    return 0;
}

CKovNodeList::~CKovNodeList() {
    CKovNode* node = m_pFirst;
    while (node) {
        CKovNode* next = node->m_pNext;
        delete node;
        node = next;
    }
}

bool CKovNodeList::AddTail(CKovNode* node) {
    // A list's sole node has two null links, so the comparison with m_pFirst is what catches
    // adding it twice.
    if (!node || node->m_pPrev || node->m_pNext || node == m_pFirst) {
        KOV_ERROR("node %p cannot be added to the list\n", static_cast<void*>(node));
        return false;
    }
    if (m_pLast) {
        m_pLast->m_pNext = node;
        node->m_pPrev = m_pLast;
    } else {
        m_pFirst = node;
    }
    m_pLast = node;
    ++m_nCount;
    return true;
}

CKovNode* CKovNodeList::RemoveHeadUnlocked() {
    CKovNode* node = m_pFirst;
    if (!node)
        return nullptr;
    m_pFirst = node->m_pNext;
    if (m_pFirst)
        m_pFirst->m_pPrev = nullptr;
    else
        m_pLast = nullptr;
    // Cleared links are what AddTail demands, so the node can be queued again.
    node->m_pNext = nullptr;
    node->m_pPrev = nullptr;
    --m_nCount;
    return node;
}

CKovSafeList::CKovSafeList() : m_pLock(kov_mutex_create()) {
    if (!m_pLock) {
        KOV_ERROR("failed to allocate mutex\n");
        throw "mutex construct failure";
    }
}

CKovSafeList::~CKovSafeList() {
    // The nodes go with the base class; the lock after every user is gone.
    kov_mutex_destroy(m_pLock);
}

CKovNode* CKovSafeList::RemoveHead() {
    // The mutex is recursive, so a thread already holding GetLock() can call this without
    // deadlock.
    std::lock_guard<kov_mutex> guard(*m_pLock);
    return RemoveHeadUnlocked();
}

bool CKovSafeList::AddTailLocked(CKovNode* node) {
    std::lock_guard<kov_mutex> guard(*m_pLock);
    return AddTail(node);
}

uint32_t CKovSafeList::GetCountLocked() {
    std::lock_guard<kov_mutex> guard(*m_pLock);
    return m_nCount;
}

CKovBufNode::CKovBufNode() : m_pBuf(new (std::nothrow) unsigned char[kCapacity]) {
    if (!m_pBuf) {
        KOV_ERROR("new(%u) failed\n", kCapacity);
        throw "memory allocation failure";
    }
    m_pData = m_pBuf;
}

// Frees m_pBuf, not m_pData, which may point further into the buffer.
CKovBufNode::~CKovBufNode() { delete[] m_pBuf; }
