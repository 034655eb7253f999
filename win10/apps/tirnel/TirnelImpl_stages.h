#pragma once
// The stage of a connect that a status reply of the service shows, for the
// host to tell the user what the connect is waiting for.
#include <optional>
#include <string>

#include "kovplatform/vpn_channel.h"

struct ConnectStageReport {
    kovplatform::ConnectStage stage;
    std::string peer;  // the stage's portal or gateway, as the reply names it
    bool operator==(const ConnectStageReport&) const = default;
};

// The stage from a status reply's elements (null: missing): "status" (the
// tunnel's), "state" (the service's state text), "portal",
// "connecting-gateway" and "saved-config-cause". While no tunnel is up,
// "Retrieving configuration..." is the portal's stage, "Connecting..." the
// tunnel's, a gateway being connected to is its login, and before that a
// configuration from the cache is the saved portal's stage (its peer the
// cause); nullopt for anything else.
std::optional<ConnectStageReport> kov_connect_stage_of_status(const char* tunnel_status, const char* state,
                                                              const char* portal, const char* gateway,
                                                              const char* saved_config_cause = nullptr);
