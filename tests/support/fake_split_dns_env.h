/*
 * Stands in for the world the split-DNS code asks about: lookups are answered from name maps and
 * plain fields that a test fills in, and whatever is handed back is kept for the test to inspect.
 * Both lookups copy their rule out through fill, and both address setters decode their bytes
 * through records. There is no locking. A copy of the struct gets its own maps and records, but
 * still points to the same sent queries.
 */
#pragma once
// A split-DNS world for tests: domain rules by name, learned aliases, the
// tunnel's and service's state as fields, and a record of what was handed
// on.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tunnel/kov_split_dns_env.h"

namespace kovtest {

struct FakeSplitDnsEnv : IKovSplitDnsEnv {
    struct Rule {
        int type;
        std::vector<uint16_t> ports;  // network order
        int index = 0;
        int wildcard = 0;
    };
    struct Handed {
        int type;
        std::vector<SPAddressRecord> records;
    };
    struct Alias {
        std::string name;
        int type, wildcard, index;
        uint32_t ttl;
    };

    std::map<std::string, Rule> rules;       // domain rules (type 3/4) and exceptions (type 9)
    std::map<std::string, Rule> aliases;     // learned CNAMEs
    std::vector<Alias> added;
    std::vector<Handed> handed, enforced;
    uint32_t includes = 0, excludes = 0;
    bool split = true, video = false, enforcement = false, connected = true, ready = true, enforceDns = false;
    bool exception = false, onDemand = false, hasTunnel = true;
    int option = KOV_SPLIT_OPTION_BOTH;
    uint32_t client4 = 0;
    uint8_t client6[16] = {};
    // The clock stands still until a test assigns a new value; query_sent stamps its entries with
    // it.
    uint64_t now = 1800000000;
    // Shared by copies: a copied world has seen the same queries.
    std::shared_ptr<KovDnsSentQueries> sent = std::make_shared<KovDnsSentQueries>();

    static bool fill(const Rule& r, int* type, uint16_t* ports, uint32_t* count, int* index, int* wildcard) {
        *type = r.type;
        // Ports and count go together: if either is null, both are skipped. The count is only
        // written, so the caller's array must have room for the rule's whole list; three ports
        // copy six bytes.
        if (ports && count) {
            *count = static_cast<uint32_t>(r.ports.size());
            std::memcpy(ports, r.ports.data(), r.ports.size() * 2);
        }
        if (index)
            *index = r.index;
        if (wildcard)
            *wildcard = r.wildcard;
        return true;
    }
    // The type is read before it is written: it selects between exceptions and domain rules. A
    // type 3 rule asked for as type 4 is found and sets the type to 3, but asked for as an
    // exception it gives -1 and leaves the outputs untouched. Names match exactly, with no suffix
    // search.
    int SPNameMatch(const char* name, int* type, uint16_t* ports, uint32_t* count, int* index, int* wildcard) override {
        auto it = rules.find(name);
        if (it == rules.end() || (*type == KOV_SP_LIST_EXCEPTION) != (it->second.type == KOV_SP_LIST_EXCEPTION))
            return -1;
        fill(it->second, type, ports, count, index, wildcard);
        return 0;
    }
    // Unlike SPNameMatch, this ignores the incoming type.
    int SPCNameMatch(const char* alias, int* type, int* wildcard, uint16_t* ports, uint32_t* count, int* index) override {
        auto it = aliases.find(alias);
        if (it == aliases.end())
            return -1;
        fill(it->second, type, ports, count, index, wildcard);
        return 0;
    }
    // The alias is only recorded; SPCNameMatch won't find it unless the test also puts it in
    // aliases.
    int SPAddCNAME(const char* alias, int type, int wildcard, int index, uint32_t ttl) override {
        added.push_back({alias, type, wildcard, index, ttl});
        return 0;
    }
    uint32_t IncludeDomainCount() override { return includes; }
    uint32_t ExcludeDomainCount() override { return excludes; }
    bool SplitTunnelEnabled() override { return split; }
    bool ExcludeVideo() override { return video; }
    int SPSetParameters(int type, const void* data, int length, void*) override {
        handed.push_back({type, records(data, length)});
        return 0;
    }
    int SetTrafficEnforcementParameters(int type, const void* data, int length) override {
        enforced.push_back({type, records(data, length)});
        return 0;
    }
    bool IsTrafficEnforcementConfigured() override { return enforcement; }
    bool TunnelConnected() override { return connected; }
    bool TunnelReady() override { return ready; }
    // Both addresses are written even when the answer is false.
    bool TunnelClientAddresses(uint32_t* ipv4, uint8_t ipv6[16]) override {
        *ipv4 = client4;
        std::memcpy(ipv6, client6, 16);
        return hasTunnel;
    }
    bool EnforceDns() override { return enforceDns; }
    int SplitTunnelOption() override { return option; }
    bool EnforcerExceptionEnabled() override { return exception; }
    bool OnDemand() override { return onDemand; }
    uint64_t NowSeconds() override { return now; }
    KovDnsSentQueries& SentQueries() override { return *sent; }
    // A query seen leaving, so that its answer is learned from.
    void query_sent(uint16_t id, const char* name, uint32_t type = 1) { sent->Note(id, name, type, now); }

    // The length is in bytes, and a trailing partial record is dropped. The result is a copy, so
    // it outlives the caller's buffer.
    static std::vector<SPAddressRecord> records(const void* data, int length) {
        std::vector<SPAddressRecord> out(static_cast<size_t>(length) / sizeof(SPAddressRecord));
        if (!out.empty())
            std::memcpy(out.data(), data, out.size() * sizeof(SPAddressRecord));
        return out;
    }
};

}  // namespace kovtest
