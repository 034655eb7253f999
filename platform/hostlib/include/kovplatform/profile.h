#pragma once
// The profile file: what a VPN profile gives the plug-in. A JSON object:
//
//   {
//     "servers": ["portal.example.com"],          server host names
//     "server_uris": ["https://portal.example.com/"],
//     "custom_configuration": "<pluginschema>...</pluginschema>"
//   }
//
// Every member is optional; a list that is left out is absent (not empty)
// for the plug-in. Lists hold non-empty strings. Limits: a file of 1 MiB,
// 64 entries per list, 1024 bytes per entry, 512 KiB of custom
// configuration. Other members are refused, so a misspelt name is caught.
// White space around a server entry (Unicode spaces too) is dropped, and
// white space inside one is refused. A server entry's port ("host:port", "[v6]:port") is a decimal number from 1
// to 65535. A profile must name a portal: an entry in "servers" or, failing
// that, in "server_uris"; no entry of either holds a control character, and
// each "server_uris" entry is an absolute URI that names a host.
#include <optional>
#include <string>
#include <string_view>

#include "kovplatform/vpn_channel.h"

namespace kovplatform {

struct ProfileResult {
    std::optional<VpnChannelConfiguration> configuration;  // nullopt on failure
    // Why the profile was refused, printable as it is: the outside text in
    // it (entries, the path) has its control characters escaped already.
    std::string error;
};

ProfileResult parse_profile(std::string_view text);
ProfileResult load_profile(const std::string& path);

}  // namespace kovplatform
