#pragma once
// An in-memory channel for plug-in tests, and a way to make the plug-in hold
// it without starting the agent.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TirnelImpl.h"
#include "kovplatform/memory_vpn_channel.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/prompt_source.h"

namespace kovtest {

struct ChannelProfile {
    std::optional<std::vector<std::string>> servers;
    std::optional<std::vector<std::string>> uris;
    std::string custom_field;
};

inline std::shared_ptr<kovplatform::MemoryVpnChannel> make_channel(const ChannelProfile& profile,
                                                                   const std::string& script = "") {
    auto configuration = std::make_shared<kovplatform::VpnChannelConfiguration>();
    configuration->server_host_names = profile.servers;
    configuration->server_uris = profile.uris;
    configuration->custom_field = profile.custom_field;
    kovplatform::VpnChannel::Options options;
    options.configuration = configuration;
    options.prompts = kovplatform::ScriptedPromptSource::from_text(script);
    return std::make_shared<kovplatform::MemoryVpnChannel>(options);
}

// A Connect of a profile without a portal fails at once, the channel held.
inline void hold_channel(TirnelImpl& plugin, const std::shared_ptr<kovplatform::VpnChannel>& channel) {
    try {
        plugin.Connect(channel);
    } catch (const kovplatform::PlatformError&) {
    }
}

}  // namespace kovtest
