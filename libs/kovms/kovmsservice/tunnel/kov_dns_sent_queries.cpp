/*
 * Keeps outgoing DNS queries in a locked queue and uses up one entry for each answer that matches.
 */
#include "tunnel/kov_dns_sent_queries.h"

#include <strings.h>

// The caller holds m_lock. Entries normally stand in time order, so only the front is examined:
// one noted at 100 still counts at 130 and goes at 131. One dated after now means the clock was
// set back.
void KovDnsSentQueries::ForgetOld(uint64_t now) {
    while (!m_queries.empty() && (m_queries.front().at + kLifetimeSeconds < now || m_queries.front().at > now))
        m_queries.pop_front();
}

void KovDnsSentQueries::Note(uint16_t id, const char* name, uint32_t type, uint64_t now) {
    if (!name)
        return;
    std::lock_guard guard(m_lock);
    ForgetOld(now);
    if (m_queries.size() == kCapacity)
        m_queries.pop_front();
    m_queries.push_back({id, type, name, now});
}

bool KovDnsSentQueries::Take(uint16_t id, const char* name, uint32_t type, uint64_t now) {
    if (!name)
        return false;
    std::lock_guard guard(m_lock);
    ForgetOld(now);
    for (auto it = m_queries.begin(); it != m_queries.end(); ++it) {
        if (it->id == id && it->type == type && strcasecmp(it->name.c_str(), name) == 0) {
            m_queries.erase(it);
            return true;
        }
    }
    return false;
}

KovDnsSentQueries& kov_dns_sent_queries() {
    // Never destroyed: a packet thread may still ask at exit.
    static KovDnsSentQueries* queries = new KovDnsSentQueries;
    return *queries;
}
