// The split-tunnel tables asked from the packet side while a connect and a
// stop rebuild and free them: every answer is a whole rule of the lists in
// force, and the learned aliases go with a full clean-up (ThreadSanitizer
// checks the locking).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "tunnel/kov_split_tunnel.h"
#include "scoped_state_dir.h"

namespace {

TEST(SplitTunnelTables, LookupsDuringRebuildsSeeWholeRules) {
    kovtest::ScopedStateDir state;
    CControlManager* manager = CControlManager::GetInstance();
    auto config = std::make_unique<CClientConfig>(nullptr, nullptr);
    // Twelve include rules share port 443 and the two exclude rules carry port 53 and no port, so
    // the port in an answer shows which kind of rule it came from.
    for (int i = 0; i < 12; ++i)
        config->m_includeDomains.emplace_back(("in" + std::to_string(i) + ".example:443").c_str());
    config->m_excludeDomains = {CString("out.example:53"), CString("*.wild.example")};
    config->m_localIPv4 = htonl(0xC0A80002);
    config->m_localIPv6[15] = 1;
    // The manager takes over the new configuration and hands back the one it held, which is the
    // caller's to delete.
    delete manager->ReplaceConfig(config.release());

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&, t] {
            const char* names[] = {"in7.example", "out.example", "x.wild.example", "none.example"};
            for (unsigned n = 0; !stop; ++n) {
                int type = KOV_SP_LIST_ANY, index = -1, wildcard = -1;
                uint16_t ports[8] = {};
                uint32_t count = 0;
                // The thread number shifts the start, so in round 0 the threads ask for in7, out
                // and x.wild, and the tables are searched for different rules at once.
                const char* name = names[(n + t) % 4];
                if (manager->SPNameMatch(name, &type, ports, &count, &index, &wildcard) == 0) {
                    // Ports come back in network byte order: in7.example gives 443, x.wild.example
                    // gives 0 because its rule names no port, and out.example gives 53.
                    const uint16_t expected = type == KOV_SP_LIST_INCLUDE ? htons(443)
                                              : wildcard ? 0
                                                         : htons(53);
                    if (count != 1 || ports[0] != expected)
                        ++bad;
                    // Sixteen alias names are used again and again. alias3 comes from rounds 3, 19
                    // and so on, where thread 1 has matched in7.example and thread 2 out.example,
                    // so its entry is rewritten with differing rules while others look it up.
                    manager->SPAddCNAME(("alias" + std::to_string(n % 16) + ".example").c_str(), type, wildcard,
                                        index, 60);
                }
                int aliasType = 0, aliasWildcard = 0;
                // Cleared so that a count left by the name match above can't pass for the alias
                // lookup's own answer.
                count = 0;
                if (manager->SPCNameMatch("alias3.example", &aliasType, &aliasWildcard, ports, &count, &index) == 0 &&
                    count != 1)
                    ++bad;
            }
        });
    for (int i = 0; i < 300; ++i) {
        manager->SPInit();
        manager->SPStart();
        manager->SPStop();
    }
    stop = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(bad.load(), 0);
    // Runs after the joins, since a reader still going could add alias3 again before the lookup
    // below expects it gone.
    manager->SPCleanup(true);
    int type = 0, wildcard = 0;
    EXPECT_EQ(manager->SPCNameMatch("alias3.example", &type, &wildcard, nullptr, nullptr, nullptr), -1);
    CControlManager::ReleaseInstance();
}

}  // namespace
