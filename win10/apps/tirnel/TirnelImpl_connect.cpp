// Connect and Disconnect: the framework's start and end of a VPN connection.
#include <cinttypes>

#include "tunnel/CControlManager.h"
#include "service/CKovMSService.h"
#include "TirnelImpl.h"
#include "custom_field_credentials.h"
#include "kov_connect_cancel.h"
#include "kov_unanswered_names.h"
#include "kov_log.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/printable_text.h"
#include "portal_address.h"
#include "service/kov_running_service.h"

using kovplatform::Event;
using kovplatform::EventReset;
using kovplatform::PlatformError;

namespace {

// Codes of the failures Connect raises itself.
constexpr uint32_t kErrorNullReference = 0x80004003u;  // a missing object
constexpr uint32_t kErrorBusy = 0x800700AAu;           // a disconnect is running

// A host name or URI from the profile with a control character in it is no
// name at all (and could forge log lines).
bool has_control_character(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

}  // namespace

void TirnelImpl::ReadCustomFieldCredentials(const std::string& custom_field) {
    std::vector<CustomFieldValue> values = kov_read_custom_field_credentials(custom_field);
    for (CustomFieldValue& value : values) {
        if (value.kind == CustomFieldValue::Kind::User) {
            SetUserName(value.text.text);
            ChannelLog(1, "Username is " + kovplatform::printable_text(value.text.text, 256));
        } else {
            SetPassword(value.text.text);
            ChannelLog(1, "Password is ***");
        }
    }
}

void TirnelImpl::Connect(const std::shared_ptr<VpnChannel>& channel) {
    {
        std::lock_guard guard(m_textLock);
        if (channel != m_channel)
            m_channel = channel;
    }
    const std::string id = std::to_string(channel ? channel->id() : 0);
    ChannelLog(1, "Tirnel::TirnelImpl - Entering Connect, Channel id: " + id);
    KOV_LOG_DIRECT(KOV_LEVEL_DEBUG, "Tirnel::TirnelImpl - Entering Connect, Channel id: %s.\n", id.c_str());

    // A Connect that meets a running Disconnect is refused, and says so.
    {
        std::unique_lock guard(m_textLock);
        if (m_hDisconnectingEvent) {
            if (m_hDisconnectingEvent->try_acquire()) {
                m_hDisconnectingEvent.reset();
            } else {
                guard.unlock();
                static constexpr char kRefused[] = "Receive Connect command while disconnecting, ignore it.";
                ChannelLog(3, std::string("Tirnel::TirnelImpl - ") + kRefused);
                try {
                    if (channel)
                        channel->set_error_message(kRefused);
                } catch (const PlatformError& error) {
                    KOV_DEBUG("Cannot set the channel's error message, error 0x%X: %s.\n", error.code(),
                              error.what());
                }
                KOV_DEBUG("Still in disconnecting..., do not try connect now.\n");
                throw PlatformError(kErrorBusy, kRefused);
            }
        }
    }

    // A Disconnect from now on cancels this Connect.
    m_nConnectEpoch.store(m_nDisconnects.load());
    try {
        if (!channel)
            throw PlatformError(kErrorNullReference, "Received a null channel.");
        {
            std::lock_guard guard(m_textLock);
            try {
                m_hConnectedEvent = std::make_shared<Event>(EventReset::Auto);
            } catch (const PlatformError&) {
                throw PlatformError(kErrorNullReference, "Cannot create connected event.");
            }
        }
        m_bOutcomeReported.store(false);
        m_bSavedPortalSaid.store(false);

        if (m_bReconnection.load()) {
            ChannelLog(1, "This is a Reconnection.");
            KOV_INFO("This is a Reconnection.\n");
            // The agent lock keeps the control manager and its service
            // alive while they are used.
            std::lock_guard agent(m_agentLock);
            CControlManager* manager = g_controlManager;
            CKovMSService* service = kov_running_service(manager);
            if (!service)
                throw PlatformError(kErrorNullReference, "Cannot get valid Kov MS Service instance.");
            service->SetNetworkDiscoverEvent();
        } else {
            ConnectFirst(channel);
        }

        std::shared_ptr<Event> connected;
        {
            std::lock_guard guard(m_textLock);
            connected = m_hConnectedEvent;
        }
        connected->wait(kovplatform::kInfinite);

        if (m_nVpnStatus.load() == 0 && ConnectCancelled()) {
            // Not a failure: the user (or the system) ended the connect.
            ChannelLog(1, "Tirnel::TirnelImpl - Connect was cancelled by Disconnect.");
            KOV_INFO("Connect was cancelled by Disconnect.\n");
        } else if (m_nVpnStatus.load() == 0) {
            KOV_DEBUG("VPN status is disconnected.\n");
        } else {
            KOV_DEBUG("VPN status is connected.\n");
            m_bReconnection.store(true);
        }
        {
            std::lock_guard guard(m_textLock);
            m_hConnectedEvent.reset();
        }
    } catch (const PlatformError& error) {
        ChannelLog(3, std::string("Exception caught during Connect: ") + error.what());
        KOV_ERROR("Exception caught during Connect, error 0x%X:  %s.\n", error.code(), error.what());
        if (!m_bReconnection.load()) {
            try {
                channel->terminate_connection(error.what());
            } catch (const PlatformError& inner) {
                KOV_ERROR("Cannot terminate the connection, error 0x%X: %s.\n", inner.code(), inner.what());
            }
        }
        {
            std::lock_guard guard(m_textLock);
            m_hConnectedEvent.reset();
        }
        throw;
    }
    ChannelLog(1, "Tirnel::TirnelImpl - Leaving Connect.");
    KOV_DEBUG("Tirnel::TirnelImpl - Leaving Connect.\n");
}

void TirnelImpl::ConnectFirst(const std::shared_ptr<VpnChannel>& channel) {
    // What did not answer in this connect is asked only once; what did not
    // answer in an earlier one is asked again.
    kov_unanswered_watch_start();
    std::shared_ptr<const kovplatform::VpnChannelConfiguration> configuration = channel->configuration();
    if (!configuration)
        throw PlatformError(kErrorNullReference, "Received a null channel configuration.");

    try {
        if (!configuration->server_host_names)
            throw PlatformError(kErrorNullReference, "Received a null server host name.");
        if (!configuration->server_host_names->empty()) {
            std::string portal = configuration->server_host_names->front();
            if (has_control_character(portal)) {
                KOV_ERROR("Server host name %s holds control characters; refused.\n",
                          kovplatform::printable_text(portal, 1024).c_str());
            } else {
                {
                    std::lock_guard guard(m_textLock);
                    m_strPortal = portal;
                }
                KOV_DEBUG("From server host name, portal is %s.\n", portal.c_str());
            }
        }
    } catch (const PlatformError&) {
        KOV_DEBUG("Cannot get portal from ServerHostNameList.\n");
    }

    if (GetPortal().empty()) {
        try {
            if (!configuration->server_uris)
                throw PlatformError(kErrorNullReference, "Received a null server Uri name.");
            if (!configuration->server_uris->empty()) {
                // The portal is the URI's host (and port), not the whole URI.
                std::string portal = kov_portal_from_uri(configuration->server_uris->front());
                if (portal.empty() || has_control_character(configuration->server_uris->front())) {
                    KOV_DEBUG("Server uri %s names no host.\n",
                              kovplatform::printable_text(configuration->server_uris->front(), 1024).c_str());
                } else {
                    {
                        std::lock_guard guard(m_textLock);
                        m_strPortal = portal;
                    }
                    KOV_DEBUG("From server uris, portal is %s.\n", portal.c_str());
                }
            }
        } catch (const PlatformError&) {
            KOV_DEBUG("Cannot get portal from ServerUris.\n");
        }
    }

    if (GetPortal().empty()) {
        KOV_ERROR("Connect failed: no portal address.\n");
        throw PlatformError(kovplatform::kErrorInvalidArg, "Cannot find portal address.");
    }

    if (!configuration->custom_field.empty())
        ReadCustomFieldCredentials(configuration->custom_field);

    {
        std::lock_guard guard(m_textLock);
        m_strPortal = kov_portal_bracket_ipv6(m_strPortal);
    }
    if (StartKovAgent() != 0 && !m_bOutcomeReported.load()) {
        // A start that failed before the service could report: Connect must
        // not wait for an outcome that never comes.
        OnConnectionFinished(false, std::string("Cannot setup VPN connection!"));
    }
    // A Disconnect may have stopped the agent since the start: the control
    // manager is read under the agent lock, which the stop holds.
    std::lock_guard agent(m_agentLock);
    CControlManager* manager = g_controlManager;
    CKovMSService* service = kov_running_service(manager);
    if (service && (service->GetPortalStatus() == 1 || service->GetPortalStatus() == 2))
        KOV_DEBUG("Portal is connected.\n");
}

void TirnelImpl::Disconnect(const std::shared_ptr<VpnChannel>& channel) {
    std::shared_ptr<Event> disconnecting;
    try {
        ChannelLog(1, "Tirnel::TirnelImpl - Entering Disconnect.");
        KOV_DEBUG("Tirnel::TirnelImpl - Entering Disconnect.\n");
        {
            std::lock_guard guard(m_textLock);
            if (!m_hDisconnectingEvent) {
                try {
                    m_hDisconnectingEvent = std::make_shared<Event>(EventReset::Auto);
                } catch (const PlatformError& error) {
                    KOV_ERROR("Cannot create the disconnecting event, error 0x%X: %s.\n", error.code(),
                              error.what());
                }
            }
            disconnecting = m_hDisconnectingEvent;
        }
        // A connect in progress is cancelled first, whatever stage it is in
        // (name resolution, HTTPS and TLS exchanges, connects, discovery),
        // and the kill-service event is set for the waits that heed it: the
        // start that holds the agent lock then ends promptly.
        m_nDisconnects.fetch_add(1);
        kov_connect_cancel();
        std::shared_ptr<Event> kill_service;
        {
            std::lock_guard guard(m_textLock);
            kill_service = m_hKillServiceEvent;
        }
        if (kill_service)
            kill_service->set();
        {
            // A start still running finishes first; then no packet call runs
            // while the agent stop deletes the tunnel.
            std::lock_guard agent(m_agentLock);
            kovplatform::WriteGuard exclusive(m_lock);
            // Once everything the cancelled stages started is gone, a new
            // Connect may go through again.
            struct CancelEnd {
                ~CancelEnd() { kov_connect_cancel_clear(); }
            } cancel_end;
            StopKovAgent();
            kov_unanswered_watch_stop();
        }
        m_bReconnection.store(false);
        // A Connect still waiting ends now: the client it waited for is gone.
        {
            std::lock_guard guard(m_textLock);
            if (m_hConnectedEvent && !m_bOutcomeReported.load()) {
                KOV_DEBUG("Disconnect ends the waiting Connect.\n");
                m_nVpnStatus.store(0);
                m_hConnectedEvent->set();
            }
        }
        if (channel)
            channel->stop();
        KOV_DEBUG("Disconnect is done.\n");
    } catch (const PlatformError& error) {
        KOV_DEBUG("Exception caught during Disconnect: 0x%X\n", error.code());
    }
    ChannelLog(1, "Tirnel::TirnelImpl - Leaving Disconnect.");
    KOV_DEBUG("Tirnel::TirnelImpl - Leaving Disconnect.\n");
    if (disconnecting)
        disconnecting->set();
}
