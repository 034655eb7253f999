// The internal gateways that DHCP options name: the host names in the
// values of the configured option codes of the device's current leases, as
// the platform layer finds them in the DHCP clients' lease files.
#include <algorithm>
#include <ctime>

#include "gateway/CKovGatewayList.h"
#include "kov_log.h"
#include "kovplatform/dhcp_leases.h"
#include "kovplatform/printable_text.h"

std::vector<std::string> CKovGatewayList::ReadDhcpOptionGateways(const std::vector<int>& codes) {
    std::vector<std::string> hosts;
    const std::vector<kovplatform::DhcpLeaseFile> files = kovplatform::read_dhcp_leases(time(nullptr));
    for (const kovplatform::DhcpLeaseFile& file : files)
        if (!file.ok)
            KOV_ERROR("DHCP lease file %s rejected: %s\n", kovplatform::printable_text(file.path).c_str(),
                      file.error.c_str());
    for (int code : codes)
        for (const kovplatform::DhcpLeaseFile& file : files)
            for (const kovplatform::DhcpLeaseOption& option : file.options) {
                if (option.code != code)
                    continue;
                std::vector<std::string> names;
                std::string error;
                if (!kovplatform::dhcp_option_host_names(option.value, names, error)) {
                    KOV_ERROR("DHCP option %d of %s rejected: %s\n", code,
                              kovplatform::printable_text(file.path).c_str(), error.c_str());
                    continue;
                }
                for (std::string& name : names)
                    if (std::find(hosts.begin(), hosts.end(), name) == hosts.end())
                        hosts.push_back(std::move(name));
            }
    KOV_DEBUG("%u gateway(s) named by DHCP options\n", static_cast<unsigned>(hosts.size()));
    return hosts;
}
