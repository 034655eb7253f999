// Start and stop of the in-process agent: the process-wide facilities, the
// control manager with its service, and the first portal login; and the
// report of a connection's outcome.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tunnel/CControlManager.h"
#include "service/win10/CControlManagerWin10.h"
#include "service/CKovMSService.h"
#include "CKovRegKey.h"
#include "TirnelImpl.h"
#include "TirnelImpl_portal_login.h"
#include "kov_agent_state.h"
#include "kov_log.h"
#include "kov_os_version.h"
#include "kov_paths.h"
#include "kov_process_texts.h"
#include "kov_unanswered_names.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/platform_notices.h"
#include "kovplatform/resources.h"
#include "service/kov_running_service.h"

using kovplatform::PlatformError;

std::atomic<int> g_bAgentStarted{0};
std::atomic<int> g_bAgentStopped{0};
std::shared_ptr<kovplatform::Event> killServiceEvent;
kov_thread_handle kov_log_writer_handle = nullptr;

// OpenSSL 3 serialises its own shared tables, and its locking and thread-id
// callbacks are gone: the agent keeps no lock array of its own.

unsigned kov_agent_read_debug_level() {
    char text[256] = {};
    try {
        CKovRegKey key("KovQvS", 1);
        if (key.GetRegValue("DebugLevel", text, sizeof text) == 0) {
            int level = atoi(text);
            if (level != 0)
                return static_cast<unsigned>(level);
        }
    } catch (const PlatformError& error) {
        KOV_ERROR("Cannot read DebugLevel, error 0x%X: %s\n", error.code(), error.what());
    }
    return KOV_LEVEL_DEBUG;
}

namespace {

void fill_identity_texts(TirnelImpl& plugin) {
    if (gethostname(kov_host_name, sizeof kov_host_name) != 0)
        kov_host_name[0] = '\0';
    kov_host_name[sizeof kov_host_name - 1] = '\0';
    try {
        kov_init_os_version();
    } catch (const PlatformError& error) {
        KOV_ERROR("Cannot read the OS version, error 0x%X: %s\n", error.code(), error.what());
    }
    kov_strlcpy(kov_app_version, plugin.GetAppVersion().c_str(), sizeof kov_app_version);
}

}  // namespace

int TirnelImpl::LoginPortal() {
    return LoginPortalFromQva(true);
}

int TirnelImpl::StartKovAgent() {
    std::lock_guard agent(m_agentLock);
    KOV_INFO("StartKovAgent entered, current process id is %d.\n", static_cast<int>(getpid()));
    if (ConnectCancelled()) {
        // A Disconnect came while this start waited for the agent lock.
        KOV_INFO("The connect was cancelled before the agent started.\n");
        return -1;
    }
    kov_log_writer_run.store(1);

    std::string startFailure;  // why the service could not be made
    if (!(g_bAgentStarted.load() && !g_bAgentStopped.load())) {
        try {
            killServiceEvent = std::make_shared<kovplatform::Event>(kovplatform::EventReset::Manual);
            std::lock_guard guard(m_textLock);
            m_hKillServiceEvent = killServiceEvent;
        } catch (const PlatformError& error) {
            KOV_ERROR("killServiceEvent = kov_event_create(NULL, TRUE, FALSE, 0) assertion failed with error %d!\n",
                      static_cast<int>(error.code()));
            return -1;
        }

        kov_debug_level.store(kov_agent_read_debug_level());

        // What the platform layer does on its own (a planted or damaged
        // file moved aside) goes to this log and to the user.
        kovplatform::set_notice_handler([](std::string_view line) {
            KOV_WARN("%.*s\n", static_cast<int>(line.size()), line.data());
            if (TirnelImpl* plugin = g_qvi.load())
                plugin->ReportNotice(line);
        });

        std::string local_folder;
        try {
            kov_reset_local_folder_path();
            local_folder = kov_get_local_folder_path();
        } catch (const PlatformError& error) {
            KOV_ERROR("Cannot get the local folder, error 0x%X: %s\n", error.code(), error.what());
        }

        if (kov_thread_create(&kov_log_writer_handle, kov_log_writer_thread, &kov_log_writer_run) != 0)
            return -1;

        fill_identity_texts(*this);

        KOV_INFO("####################### Start KovQvS service (ver: %s) #######################\n",
                 kov_app_version);
        KOV_INFO("Debug level is %u\n", kov_debug_level.load());
        KOV_INFO("OS version is %s\n", kov_os_version);
        KOV_INFO("Local folder is %s\n", local_folder.c_str());

        CControlManager* manager = nullptr;
        {
            // The packet calls read the control manager under the same lock.
            kovplatform::WriteGuard exclusive(m_lock);
            if (!g_controlManager)
                g_controlManager = new (std::nothrow) CControlManagerWin10();
            manager = g_controlManager;
        }
        if (!manager) {
            KOV_ERROR("Cannot create the control manager.\n");
            return -1;
        }
        manager->SetAgentSink(this);
        if (manager->StartServer() != 0)
            startFailure = manager->StartFailure();
    }

    int result = LoginPortal();
    if (result < 0 && !m_bOutcomeReported.load() && !ConnectCancelled()) {
        // Nobody reported this failed login: the waiting Connect ends here.
        CControlManager* manager = g_controlManager;
        CKovMSService* service = kov_running_service(manager);
        CString message = service ? service->GetLastError() : CString();
        if (!message.IsEmpty())
            OnConnectionFinished(false, std::string(message.c_str()));
        else if (!startFailure.empty())
            OnConnectionFinished(false, "The VPN connection cannot be set up: " + startFailure);
        else
            OnConnectionFinished(false, std::string("Cannot setup VPN connection!"));
    }

    g_bAgentStarted.store(1);
    g_bAgentStopped.store(0);
    return 0;
}

int TirnelImpl::StopKovAgent() {
    std::lock_guard agent(m_agentLock);
    KOV_INFO("Stop KovQvS\n");
    if (g_bAgentStopped.load()) {
        KOV_INFO("Already called stop.\n");
        return 0;
    }
    if (killServiceEvent)
        killServiceEvent->set();
    g_bAgentStarted.store(0);
    g_bAgentStopped.store(1);

    if (g_controlManager)
        g_controlManager->StopServer();
    KOV_DEBUG("Stop Server finished.\n");

    kov_log_writer_run.store(0);
    kov_log_writer_wake();
    if (kov_log_writer_handle) {
        kov_thread_handle* handles[] = {&kov_log_writer_handle};
        if (kov_thread_join_multiple_within(1, handles, 2000) != 0)
            KOV_ERROR("The log writer did not end within 2000 ms.\n");
        kov_thread_close(&kov_log_writer_handle);
    }
    KOV_DEBUG("Debug thread exits.\n");

    {
        std::lock_guard guard(m_textLock);
        m_hKillServiceEvent.reset();
    }
    killServiceEvent.reset();

    KOV_DEBUG("Cleanup control manager.\n");
    if (g_controlManager)
        CControlManager::ReleaseInstance();

    // The tunnel that used the transports is gone with the service: nothing
    // may take a held transport for a connected tunnel afterwards.
    {
        std::lock_guard guard(m_textLock);
        m_optionalOuterTunnelTransport.reset();
        m_mainOuterTunnelTransport.reset();
    }
    KOV_DEBUG("StopKovAgent finished\n");
    return 0;
}

void TirnelImpl::OnConnectionFinished(bool done, const std::string& error) {
    std::shared_ptr<kovplatform::Event> connected;
    std::shared_ptr<VpnChannel> channel;
    {
        std::lock_guard guard(m_textLock);
        connected = m_hConnectedEvent;
        channel = m_channel;
    }
    if (!connected) {
        KOV_WARN("Try to set connect event in non-connecting period.\n");
        return;
    }
    if (!done && ConnectCancelled()) {
        // A cancelled stage fails; the cause is the Disconnect, not the
        // network: the channel is not ended with a failure text.
        KOV_INFO("The connect was cancelled; its stage ended with: %s.\n", error.c_str());
        m_bOutcomeReported.store(true);
        connected->set();
        return;
    }
    if (!done && m_bOutcomeReported.load()) {
        // Several paths may end one failed attempt; the first one reports.
        KOV_DEBUG("The outcome of this connect was reported already: %s.\n", error.c_str());
        return;
    }
    KOV_DEBUG("Connection is %s.\n", done ? "done" : "fail");
    if (done) {
        // What went unanswered while connecting is not held against the
        // session's later look-ups and reconnects.
        kov_unanswered_watch_stop();
        m_bOutcomeReported.store(true);
        connected->set();
        return;
    }
    KOV_ERROR("Cannot establish tunnel, error is %s.\n", error.c_str());
    if (m_bReconnection.load()) {
        KOV_WARN("Try to set connect event in re-connecting period.\n");
        m_bOutcomeReported.store(true);
        connected->set();
        return;
    }
    std::string text = LoadLocalizationString(error);
    if (channel) {
        try {
            channel->terminate_connection(text.empty() ? error : text);
        } catch (const PlatformError& failure) {
            KOV_ERROR("Cannot terminate the connection, error 0x%X: %s.\n", failure.code(), failure.what());
        }
    }
    m_bOutcomeReported.store(true);
    connected->set();
}

void TirnelImpl::OnConnectionFinished(bool connected, const char* message) {
    OnConnectionFinished(connected, std::string(message ? message : ""));
}

void TirnelImpl::SetVpnStatus(int status, const char* message) {
    SetVpnStatus(static_cast<int32_t>(status));
    OnConnectionFinished(status == 1, message);
}

bool TirnelImpl::HasTunnelTransport() {
    return GetTunnelTransport() != nullptr;
}

std::string TirnelImpl::GetAppVersion() {
    try {
        return kovplatform::resource_string("QvVersion");
    } catch (const PlatformError&) {
        KOV_WARN("Exception happen when retrieve app version.\n");
        return std::string();
    }
}
