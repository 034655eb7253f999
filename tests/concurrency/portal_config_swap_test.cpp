// Readers ask for configuration values on several threads while the
// configuration is replaced in a loop and the agent settings are reloaded:
// no reader ever sees a freed configuration (run under TSan and ASan).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CAgentRegConf.h"
#include "config/CKovPortalCfg.h"
#include "service_test_support.h"

namespace {

// Builds one configuration whose three values follow from the generation, so readers can recognise
// them: 7 gives gen-7, timeout 17 and gw7.example.test. The timeout stays within 10 to 59, since
// generation 49 gives 59 and 50 wraps to 10.
std::string config_text(int generation) {
    return "<policy><portal-name>gen-" + std::to_string(generation) +
           "</portal-name><agent-config><portal-timeout>" + std::to_string(10 + generation % 50) +
           "</portal-timeout></agent-config><agent-ui/><gateways><external><list><entry name=\"gw" +
           std::to_string(generation) + ".example.test\"/></list></external></gateways></policy>";
}

TEST(PortalConfigSwap, ReadersDuringReplacement) {
    kovtest::ServiceStateDir dir;
    kovtest::TestService service;
    ASSERT_EQ(service.Init(), 0);
    constexpr int kReplacements = 300;
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&service, &done, &reads, &bad]() {
            while (!done.load()) {
                CString name = service.GetConfigAttrValue("portal-name", "none");
                int timeout = service.GetConfigAttrValueInteger("portal-timeout", 0);
                // The fallback "none" is accepted because readers start before the first
                // replacement; a name that is neither that nor a gen- name counts as bad.
                if (name != "none" && std::string(name.c_str()).rfind("gen-", 0) != 0)
                    bad.fetch_add(1);
                if (timeout < 10 || timeout > 60)
                    bad.fetch_add(1);
                // Holding cfg for the whole block keeps the raw name and gateway pointers usable
                // while the main thread installs another configuration.
                if (auto cfg = service.GetPortalConfig()) {
                    const char* held = cfg->GetAttrValueInternal("portal-name");
                    const CKovCfgGateway* gw = cfg->GetGatewayEntry(0);
                    std::string copy = held ? held : "";  // still valid while held
                    if (copy.rfind("gen-", 0) != 0 || !gw || !gw->GetHost())
                        bad.fetch_add(1);
                }
                reads.fetch_add(1);
            }
        });
    }
    for (int generation = 0; generation < kReplacements; ++generation) {
        auto* cfg = new CKovPortalCfg();
        // Parsed in full before it is handed to the service, so readers cannot meet a half-filled
        // configuration.
        ASSERT_EQ(cfg->ParseConfig(config_text(generation).c_str(), ""), 0);
        service.SetPortalConfig(cfg);
        if (generation % 10 == 0)
            service.GetAgentRegConf()->LoadFromRegistry();
    }
    // Let the readers see the last configuration at least once each.
    long seen = reads.load();
    // The count is shared by the four readers. At most four rounds were under way when it was
    // sampled, so eight more completions mean at least four rounds began after the last
    // replacement.
    while (reads.load() < seen + 8)
        std::this_thread::yield();
    done = true;
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(bad.load(), 0);
    // The last generation is 299, so gen-299 must be the name left in place.
    EXPECT_STREQ(service.GetConfigAttrValue("portal-name", "").c_str(), ("gen-" + std::to_string(kReplacements - 1)).c_str());
    service.StopServer();
}

}  // namespace
