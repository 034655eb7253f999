// The stages of a connect: the service's status replies turned into the
// channel's stage reports.
#include "TirnelImpl_stages.h"

#include <cstring>

#include "TirnelImpl.h"
#include "kov_log.h"
#include "kovplatform/platform_error.h"

namespace {

bool is(const char* text, const char* expected) {
    return text && std::strcmp(text, expected) == 0;
}

}  // namespace

std::optional<ConnectStageReport> kov_connect_stage_of_status(const char* tunnel_status, const char* state,
                                                              const char* portal, const char* gateway,
                                                              const char* saved_config_cause) {
    using kovplatform::ConnectStage;
    // A tunnel that is up (or being restored) is past the connect's stages.
    if (!is(tunnel_status, "Disconnected"))
        return std::nullopt;
    const std::string gateway_name = gateway ? gateway : "";
    if (is(state, "Retrieving configuration..."))
        return ConnectStageReport{ConnectStage::Portal, portal ? portal : ""};
    if (is(state, "Connecting..."))
        return ConnectStageReport{ConnectStage::Tunnel, gateway_name};
    if (!gateway_name.empty())
        return ConnectStageReport{ConnectStage::GatewayLogin, gateway_name};
    if (saved_config_cause && saved_config_cause[0])
        return ConnectStageReport{ConnectStage::SavedPortal, saved_config_cause};
    return std::nullopt;
}

void TirnelImpl::ReportConnectStage(const ConnectStageReport& report) {
    std::shared_ptr<VpnChannel> channel;
    {
        std::lock_guard guard(m_textLock);
        // Only a connect under way has stages to show; once a disconnect
        // was asked for, the connect starts no stage any more.
        if (!m_hConnectedEvent || m_bOutcomeReported.load() || ConnectCancelled())
            return;
        // The saved configuration is said once a connect: the service's
        // later replies carry its cause as long as it serves.
        if (report.stage == kovplatform::ConnectStage::SavedPortal && m_bSavedPortalSaid.exchange(true))
            return;
        channel = m_channel;
    }
    if (!channel)
        return;
    try {
        channel->report_connect_stage(report.stage, report.peer);
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot report the connect's stage, error 0x%X: %s.\n", error.code(), error.what());
    }
}
