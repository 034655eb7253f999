// Feeds arbitrary bytes to the DHCP lease file parsers and to the host-name
// split of an option's value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kovplatform/dhcp_leases.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<kovplatform::DhcpLeaseOption> options;
    std::string error;
    for (bool networkd : {true, false}) {
        error.clear();
        const bool ok = networkd ? kovplatform::parse_networkd_lease(text, options, error)
                                 : kovplatform::parse_dhclient_leases(text, 1797206400, options, error);
        if (!ok && error.empty())
            __builtin_trap();  // a rejection always says why
        for (const kovplatform::DhcpLeaseOption& option : options) {
            std::vector<std::string> names;
            std::string reason;
            if (!kovplatform::dhcp_option_host_names(option.value, names, reason) && reason.empty())
                __builtin_trap();
        }
    }
    return 0;
}
