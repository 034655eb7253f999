// The pre-logon thread: before anybody has logged on, it logs in to the
// pre-logon portal as the user "pre-logon", retries until the portal
// answers, then refreshes the portal configuration at the configured
// interval. The command channel's listener starts it once it listens, and
// it runs only for a service that is the system's daemon while in pre-logon;
// the platform service is not, so on this platform it never starts.
#include <cstdint>
#include <string>

#include "periphery/kov_periphery_monitors.h"
#include "CKovRegKey.h"
#include "kov_certificate_state.h"
#include "kov_credential_store.h"
#include "kov_log.h"
#include "kov_login_inputs.h"
#include "kovplatform/thread.h"
#include "kov_paths.h"
#include "kov_reply_words.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"

namespace {

constexpr int kDefaultRetryMs = 5000;
constexpr int kMaxRetryMs = 24 * 3600 * 1000;
constexpr int kMsPerHour = 3600000;
constexpr int kMaxRefreshHours = INT32_MAX / kMsPerHour;  // a wait of about 24 days

}  // namespace

int KovPeripheryMonitors::StartPrelogon() {
    const bool daemon = mode_->Daemon();
    const bool inPrelogon = mode_->InPrelogon();
    KOV_DEBUG("CKovMSService::StartPrelogonThread DaemonProcess: %s, InPrelogon: %s\n", yes_no(daemon),
              yes_no(inPrelogon));
    if (!daemon || !inPrelogon)
        return 0;
    std::lock_guard lock(state.m_csThreads);
    kov_thread_handle& handle = state.m_hPrelogonThread;
    if (handle && !handle->finished())
        return 0;
    if (handle) {
        handle->join(kovplatform::kInfinite);  // ended already
        kov_thread_close(&handle);
    }
    if (certificates_)
        certificates_->ClearChosenClientCertificate();
    if (kov_thread_create(&handle, &KovPeripheryMonitors::PrelogonThread, this) != 0) {
        KOV_ERROR("Failed to start prelogon thread\n");
        return -1;
    }
    return 0;
}

unsigned long KovPeripheryMonitors::PrelogonThread(void* monitors) {
    auto* self = static_cast<KovPeripheryMonitors*>(monitors);
    if (!self)
        return static_cast<unsigned long>(-1);
    KOV_INFO("PrelogonThread starts\n");
    return static_cast<unsigned long>(self->host_->RunPrelogon());
}

namespace {

// The portal login of the "pre-logon" user, with no password; false when
// the folder is not to be had.
bool prelogon_inputs(const std::string& portal, KovLoginInputs& inputs) {
    std::string folder;
    try {
        folder = kov_full_path("");
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("No local folder for the pre-logon request, error 0x%X: %s\n", error.code(), error.what());
        return false;
    }
    if (!portal.empty())
        inputs.portal = portal;
    inputs.user = "pre-logon";
    if (!folder.empty())
        inputs.path = folder;
    inputs.allowCachedPortal = "yes";
    inputs.prelogonPortalMsg = "yes";
    return true;
}

}  // namespace

int KovPeripheryMonitors::RunPrelogon() {
    IKovPeripheryHost& host = *host_;
    const bool connected = host.AgentNotifier().IsVPNConnected();
    const bool thenOnDemand = mode_->PrelogonThenOnDemand();
    KOV_DEBUG("(pThis->IsPrelogonThenOnDemandMode()  is %d, pThis->IsVPNConnected() is %d, "
              "pThis->IsUserJustLoginOrLogoffInPrelogon() is %d\n",
              thenOnDemand ? 1 : 0, connected ? 1 : 0, host.UserJustLoggedOnOrOffInPrelogon() ? 1 : 0);
    if (thenOnDemand && !connected)
        KOV_DEBUG("VPN is not connected in pre-logon-then-on-demand mode\n");

    KovLoginInputs inputs;
    if (!prelogon_inputs(CKovRegKey::ReadText("KovSetup", "Portal", 256), inputs))
        return -1;
    if (credentials_)
        credentials_->m_bUseSso = false;

    kovplatform::Event* quit = host.Signals().PrelogonQuitEvent();
    while (mode_->Running()) {
        mode_->SetPrelogonInProcess(true);
        int result = host.LoginToPortal(inputs);
        mode_->SetPrelogonInProcess(false);
        if (result == 0)
            break;
        int retryMs = mode_->PrelogonRetryIntervalMs();
        if (retryMs <= 0 || retryMs > kMaxRetryMs)
            retryMs = retryMs <= 0 ? kDefaultRetryMs : kMaxRetryMs;
        if (!quit || quit->wait(retryMs))
            break;
        KOV_DEBUG("ProcessServerPortal failed\n");
    }

    for (;;) {
        const IKovPeripheryHost::RefreshSchedule schedule = host.ConfigRefreshSchedule();
        int hours = schedule.hours;
        if (!mode_->Running() || !schedule.refresh || hours <= 0)
            break;
        if (hours > kMaxRefreshHours) {
            KOV_ERROR("Refresh config interval %d hours is too long, using %d\n", hours, kMaxRefreshHours);
            hours = kMaxRefreshHours;
        }
        KOV_INFO("Entered refresh config check loop.\n");
        if (!quit) {
            KOV_ERROR("Refresh config check wait failed.\n");
            break;
        }
        if (quit->wait(hours * kMsPerHour)) {
            KOV_INFO("Leaving refresh config check loop.\n");
            break;
        }
        host.RefreshPortalConfig();
    }

    mode_->SetPrelogonInProcess(false);
    if (kovplatform::Event* finish = host.Signals().PrelogonFinishEvent())
        finish->set();
    KOV_INFO("PrelogonThread exits\n");
    return 0;
}
