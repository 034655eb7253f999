// The portal configuration parser on arbitrary text: no crash, no overread,
// no leak.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/CKovPortalCfg.h"
#include "kov_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kov_debug_level = 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    CKovPortalCfg cfg;
    // Inputs of three bytes or more pass "US" as the second argument, shorter ones an empty
    // string, so both forms are run. The getters are called only after a return of 0, on a filled
    // configuration.
    if (cfg.ParseConfig(text.c_str(), size > 2 ? "US" : "") == 0) {
        for (auto* list : {&cfg.m_internalGateways, &cfg.m_externalGateways})
            for (auto& entry : *list)
                if (entry)
                    (void)entry->GetPriorityBaseOnRegion("DE");
        (void)cfg.GetVpnEvent("pre-vpn-connect").IsValid();
        (void)cfg.GetHipPolicyText();
    }
    return 0;
}
