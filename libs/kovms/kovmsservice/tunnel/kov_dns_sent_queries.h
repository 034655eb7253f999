#pragma once
// The DNS queries seen on their way out, so that only an answer to one of
// them teaches the split-tunnel tables anything: an answer whose ID and
// question match no query sent (a forged or stray datagram) is not learned
// from. The table is bounded; a query not answered in time is forgotten.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

class KovDnsSentQueries {
public:
    static constexpr size_t kCapacity = 256;
    static constexpr uint64_t kLifetimeSeconds = 30;

    // A query with this ID and question left (now: seconds since 1970).
    void Note(uint16_t id, const char* name, uint32_t type, uint64_t now);
    // Whether an answer with this ID and question answers a query noted in
    // the last kLifetimeSeconds (names compared without case); the query is
    // then answered and forgotten.
    bool Take(uint16_t id, const char* name, uint32_t type, uint64_t now);

private:
    struct Query {
        uint16_t id;
        uint32_t type;
        std::string name;
        uint64_t at;
    };
    void ForgetOld(uint64_t now);

    std::mutex m_lock;
    std::deque<Query> m_queries;  // oldest first
};

// The process's table, the one the control manager's split DNS uses.
KovDnsSentQueries& kov_dns_sent_queries();
