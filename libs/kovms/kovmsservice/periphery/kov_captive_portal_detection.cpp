// The captive-portal detection's probes, its thread and the run that acts
// on each round's result.
#include "periphery/kov_captive_portal_detection.h"

#include <ctime>
#include <memory>
#include <string>

#include "CKovRegKey.h"
#include "kov_captive_portal.h"
#include "kov_log.h"
#include "kov_thread.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/clock.h"

namespace {

// Despite its name this is a wait without a time-out: the idle thread sleeps until an event is
// signalled.
constexpr int kNoWait = kovplatform::kInfinite;

struct ProbeDefault {
    const char* setting;
    const char* host;
    const char* path;
    int expectedStatus;
    const char* matchText;
};
// The order matters: entry i fills state_.m_cpProbes[i], and the first entry is also the one
// InternetProbeHost reports. The count of three is repeated in the loops and in the modulo of
// Detect.
constexpr ProbeDefault kProbeDefaults[3] = {
    {"captive-portal-probe-host-1", "captive.apple.com", "/generate_204", 200, "<TITLE>Success</TITLE>"},
    {"captive-portal-probe-host-2", "connectivitycheck.gstatic.com", "/generate_204", 204, ""},
    {"captive-portal-probe-host-3", "www.msftconnecttest.com", "/connecttest.txt", 200, "Microsoft Connect Test"},
};

// An empty setting counts as not set, so blanking a host brings back the default and does not
// switch the probe off.
std::string read_probe_host(const char* name, const char* fallback) {
    std::string value = CKovRegKey::ReadText("Settings", name, 256);
    return value.empty() ? fallback : value;
}

}  // namespace

// A handle that is present counts as a running thread, and nothing in this class clears it. The
// thread receives this object as a bare pointer, so the object must outlive it.
void KovCaptivePortalDetection::StartThread() {
    if (monitors_.captivePortal)
        return;
    if (kov_thread_create(&monitors_.captivePortal, &KovCaptivePortalDetection::Thread, this) != 0)
        KOV_ERROR("Failed to start captive portal detection thread\n");
}

// The thread treats its event as a toggle: OnTrigger stops the rounds if they are already running.
// Without this check, a second request during detection would end it instead of being ignored.
void KovCaptivePortalDetection::TriggerCaptivePortalDetection() {
    if (state_.m_bIsDetectingCaptivePortal.load() || status_.IsPreLoginDone()) {
        KOV_DEBUG("TriggerCaptivePortalDetection()  return due to captive portal detection is in progress (%d) or "
                  "PreLogin is Done (%d) \n",
                  state_.m_bIsDetectingCaptivePortal.load() ? 1 : 0, status_.IsPreLoginDone() ? 1 : 0);
        return;
    }
    if (kovplatform::Event* trigger = host_.Signals().CaptivePortalDetectionEvent())
        trigger->set();
    KOV_DUMP("TriggerCaptivePortalDetection()  end \n");
}

// Any answer lacking the marker text, such as a portal's login page, is only logged; the flags
// stay as they are and the rounds go on.
void KovCaptivePortalDetection::CheckPreLoginResponse(const char* answer) {
    if (status_.IsPreLoginDone() || !answer)
        return;
    if (std::string(answer).find("prelogin-response") != std::string::npos) {
        KOV_DUMP("pre-login is done!\n");
        // This flag is what ends the detection, since StopCaptivePortalDetection has an empty
        // body: the thread sees it at its next round, or right after the probes of the current
        // one.
        status_.SetPreLoginDone(true);
        StopCaptivePortalDetection();
    } else {
        KOV_DEBUG("Captive network is detected during pre-login\n");
    }
}

// Outside an exception nothing happens, so the notification timer armed by OnDetected is left
// alone when none was held.
void KovCaptivePortalDetection::RemoveException() {
    if (!status_.IsInException())
        return;
    status_.SetInException(false);
    notification_.SetTimer(0, false);
}

// A round succeeds on the first of three signs: a probe reports a portal, a probe that found one
// earlier now times out on connecting, or two probes in this round lose their connection. Probes
// run one after another, so the time-outs can add up before the thread looks at its events again.
int KovCaptivePortalDetection::Detect(int detections) {
    if (detections == 0) {
        KOV_DEBUG("CPD, reset cp detection history\n");
        for (KovCaptivePortalState::CaptivePortalProbe& probe : state_.m_cpProbes)
            probe.detected = false;
    }
    int lastResult = 0;
    int losses = 0;
    for (int step = 0; step < 3; ++step) {
        // The probes form a ring: with a start entry of 2 the order is 2, 0, 1, so each is tried
        // at most once per round.
        int index = (state_.m_nCpStartEntry + step) % 3;
        KovCaptivePortalState::CaptivePortalProbe& probe = state_.m_cpProbes[index];
        // The probe runs on this thread and ends at once on the quit event,
        // so the service's stop, which joins this thread, leaves no probe
        // behind.
        int status = 0;
        const int result = kov_captive_portal_detection(probe.host.c_str(), 0, probe.path.c_str(),
                                                        probe.expectedStatus, probe.matchText.c_str(), &status,
                                                        state_.m_nCpProbeTimeout, state_.m_nCpProbeTimeout, host_.Signals().QuitEvent());
        // Quitting gives the same -1 as finding no portal, so the caller cannot tell the two
        // apart; the quit event itself is handled by the wait in Run.
        if (result == KOV_CPD_CANCELLED) {
            KOV_DEBUG("CPD, quit while probing\n");
            return -1;
        }
        KOV_DEBUG("CPD, index=%d, iRet=%d, lastError=%d\n", index, result, lastResult);
        // A 204 carries no content and hence no login page, so it is not taken for a portal even
        // when the check reports one, for instance on a probe that expects 200.
        if (result == KOV_CPD_DETECTED && status != 204) {
            KOV_DEBUG("CPD, CaptivePortalDetectionThread: captive portal is detected for CP server.\n");
            // The next round begins with the probe that succeeded, so a portal that is still there
            // is usually confirmed by the first request.
            state_.m_nCpStartEntry = index;
            probe.detected = true;
            return 0;
        }
        // A time-out alone proves nothing, as the network may simply be down. It counts only for a
        // probe whose own detected mark was set by an earlier round.
        if (result == KOV_CPD_CONNECT_TIMEOUT && probe.detected) {
            KOV_DEBUG("CPD, CaptivePortalDetectionThread: captive portal is detected for CP server.(because of "
                      "second time out)\n");
            return 0;
        }
        // The counter starts at zero each round and the losses need not be adjacent: lost, not
        // detected, lost is a detection at the third probe, while a single loss is not.
        if (result == KOV_CPD_CONNECTION_LOST && ++losses == 2) {
            KOV_DEBUG("CPD, CaptivePortalDetectionThread: captive portal is detected for CP server.(two resets "
                      "detected)\n");
            return 0;
        }
        KOV_DEBUG("CPD, CaptivePortalDetectionThread: captive portal is not detected for CP server. iStatus = %d\n",
                  status);
        // Kept only for the log line of the next probe; it has no part in the decision.
        lastResult = result;
    }
    return -1;
}

// Reads the setting on every call, whereas the probes keep the host that LoadProbes read, so a
// changed setting can show here before the probes use it.
CString KovCaptivePortalDetection::InternetProbeHost() {
    return read_probe_host(kProbeDefaults[0].setting, kProbeDefaults[0].host).c_str();
}

// Thread calls this before its first wait, so Detect can rely on all three entries being filled
// and on a start entry within 0 to 2.
void KovCaptivePortalDetection::LoadProbes() {
    for (int i = 0; i < 3; ++i) {
        const ProbeDefault& def = kProbeDefaults[i];
        KovCaptivePortalState::CaptivePortalProbe& probe = state_.m_cpProbes[i];
        probe.host = read_probe_host(def.setting, def.host).c_str();
        probe.path = def.path;
        probe.expectedStatus = def.expectedStatus;
        probe.matchText = def.matchText;
        probe.detected = false;
    }
    state_.m_nCpStartEntry = 0;
}

// One run of the detection thread: it waits for the trigger or the next
// round, answers the trigger by starting or stopping the rounds, and acts on
// each round's result (notice, enforcer exception, re-discovery).
class KovCaptivePortalRun {
public:
    // Only references are kept, so everything passed in must outlive the run, which lives on the
    // stack of Thread.
    KovCaptivePortalRun(IKovPeripheryHost& host, const KovServiceMode& mode, KovCaptivePortalDetection& detection,
                        KovCaptivePortalState& state, KovCaptivePortalStatus& status, IKovTrafficEnforcer& enforcer,
                        KovLockDownNotification& notification)
        : host_(host), mode_(mode), detection_(detection), state_(state), status_(status), enforcer_(enforcer),
          notification_(notification) {}
    bool Run();  // false when a wait failed

private:
    void OnTrigger();
    void Round();
    void OnDetected();
    void HoldException(int exceptionTime);
    void OnNotDetected();
    void StopDetecting();
    void RedoDiscovery();

    IKovPeripheryHost& host_;
    const KovServiceMode& mode_;
    KovCaptivePortalDetection& detection_;
    KovCaptivePortalState& state_;
    KovCaptivePortalStatus& status_;
    IKovTrafficEnforcer& enforcer_;
    KovLockDownNotification& notification_;
    // This first value is never used for timing: restartClock_ starts out true, so HoldException
    // takes a new start time before it measures.
    int64_t start_ = kovplatform::now_seconds();
    // The time-out of the next wait, and so the switch for the rounds: without a time-out no round
    // comes due, and with the interval one follows each time the wait expires.
    int waitMs_ = kNoWait;
    // Counts over the whole run and is not reset by a trigger, so only the very first round passes
    // 0 to Detect and clears the probes' history.
    int detections_ = 0;
    // True once a portal was found since the last trigger; it keeps later rounds from repeating
    // the notice and the re-discovery, and tells OnNotDetected that there is something to undo.
    bool detectedOnce_ = false;
    // Set whenever the rounds stop, so the next portal found gets a full exception time of its
    // own.
    bool restartClock_ = true;
};

// The position in the events array gives the meaning of the result: 0 is the trigger and 1 is
// quit, so reordering the array means changing the tests below. An expired wait is the normal case
// that starts a round, and any other value ends the run as failed.
bool KovCaptivePortalRun::Run() {
    for (;;) {
        KOV_DEBUG("CaptivePortalDetectionThread: wait (%d ms) for captive portal detection event.\n", waitMs_);
        kovplatform::Event* events[] = {host_.Signals().CaptivePortalDetectionEvent(), host_.Signals().QuitEvent()};
        int result = host_.Signals().WaitAny(events, 2, waitMs_);
        if (result == 1) {
            KOV_DEBUG("CaptivePortalDetectionThread: got exit event.\n");
            // The flag is shared with the rest of the service and would otherwise stay set after
            // the thread that ends the exception is gone.
            status_.SetInException(false);
            return true;
        }
        if (result == 0) {
            OnTrigger();
        } else if (result != kovplatform::kWaitTimeout) {
            KOV_ERROR("CaptivePortalDetectionThread: wait for captive portal detection event error (%d).\n", result);
            return false;
        } else {
            Round();
        }
    }
}

// The trigger starts the rounds before the pre-login, and stops them
// otherwise.
void KovCaptivePortalRun::OnTrigger() {
    detectedOnce_ = false;
    if (!state_.m_bIsDetectingCaptivePortal.load() && !status_.IsPreLoginDone()) {
        // The first round comes only when this interval has expired; the trigger itself does not
        // probe.
        waitMs_ = state_.m_nCpDetectIntervalMs;
        state_.m_bIsDetectingCaptivePortal = true;
    } else {
        waitMs_ = kNoWait;
        state_.m_bIsDetectingCaptivePortal = false;
        detection_.RemoveException();
        restartClock_ = true;
    }
    KOV_DEBUG("CaptivePortalDetectionThread: IsDetectingCaptivePortal=%d, PreLoginIsDone=%d\n",
              state_.m_bIsDetectingCaptivePortal.load() ? 1 : 0, status_.IsPreLoginDone() ? 1 : 0);
}

// The pre-login is checked twice because it can complete on another thread while the probes are
// under way. Without the second check, an outdated result could report a portal after the real one
// has answered.
void KovCaptivePortalRun::Round() {
    if (status_.IsPreLoginDone()) {
        StopDetecting();
        KOV_DEBUG("CaptivePortalDetectionThread: skip captive portal detection after PreLoginIsDone.\n");
        return;
    }
    int detected = detection_.Detect(detections_++);
    if (status_.IsPreLoginDone()) {
        StopDetecting();
        KOV_DEBUG("CaptivePortalDetectionThread: ignore captive portal detection after PreLoginIsDone.\n");
        return;
    }
    if (detected == 0)
        OnDetected();
    else
        OnNotDetected();
}

void KovCaptivePortalRun::OnDetected() {
    status_.SetDetected(true);
    int exceptionTime = host_.ConfigInteger("captive-portal-exception-timeout", 0);
    KOV_DEBUG("capdelay, iCPExceptionTime = %d\n", exceptionTime);
    // The setting wins; otherwise the delay depends on the exception time. With 120 s it is 120 -
    // 85 = 35 s, or 35000 ms; with 90 s or less it is 5 s, or 5000 ms.
    int popupDelayMs =
        host_.ConfigInteger("captive-portal-notification-delay", exceptionTime > 90 ? exceptionTime - 85 : 5) *
        1000;
    KOV_DEBUG("capdelay, iCPPopupDelay = %d ms\n", popupDelayMs);
    // Only the first detection arms the timer and asks for a new discovery. Doing so in each round
    // would keep restarting the delay, and the notice might never appear.
    if (!detectedOnce_) {
        notification_.Clear();
        KOV_DEBUG("CaptivePortalDetectionThread: Set captive portal message timer for %d ms.\n", popupDelayMs);
        state_.m_bCaptivePortalNotification = true;
        notification_.SetTimer(popupDelayMs, false);
        RedoDiscovery();
    }
    detectedOnce_ = true;
    // With the default of 0 there is no exception, and the enforcer is updated in every round that
    // finds the portal.
    if (exceptionTime < 1)
        enforcer_.UpdateQvEnforcer();
    else
        HoldException(exceptionTime);
    // The rounds go on after a detection, since only a later round can find out that the portal is
    // gone.
    waitMs_ = state_.m_nCpDetectIntervalMs;
    state_.m_bCaptivePortalDetectionDone = true;
}

// The enforcer lets the captive portal through for the exception time from
// the first detection on, then enforces again.
void KovCaptivePortalRun::HoldException(int exceptionTime) {
    // The start time is taken once and kept across rounds. With an exception time of 60 and a
    // start at 1000, a round at 1030 holds the exception and one at 1060 ends it. Later rounds
    // still measure from 1000, so the exception does not open again while the same portal stays
    // detected.
    if (restartClock_) {
        start_ = kovplatform::now_seconds();
        restartClock_ = false;
        KOV_DEBUG("cpdtag0, set start time %ld\n", static_cast<long>(start_));
    }
    int64_t passed = kovplatform::now_seconds() - start_;
    if (passed >= exceptionTime) {
        KOV_DEBUG("cpdtag2, time passed is %ld, iCPException is%d\n", static_cast<long>(passed), exceptionTime);
        enforcer_.UpdateQvEnforcer();
        status_.SetInException(false);
    } else {
        status_.SetInException(true);
    }
}

// One round without a detection ends the rounds, and the thread then sleeps until the next
// trigger. If a portal had been found before, its notice and exception are taken back and
// discovery is asked to run again, because the network has changed for it.
void KovCaptivePortalRun::OnNotDetected() {
    KOV_DEBUG("CaptivePortalDetectionThread: Didn't detect captive portal currently, and "
              "bCaptivePortalDetectedOnce=(%d).\n",
              detectedOnce_ ? 1 : 0);
    waitMs_ = kNoWait;
    state_.m_bIsDetectingCaptivePortal = false;
    status_.SetDetected(false);
    if (detectedOnce_) {
        notification_.Clear();
        restartClock_ = true;
        status_.SetInException(false);
        enforcer_.UpdateQvEnforcer();
        RedoDiscovery();
        detectedOnce_ = false;
    } else {
        detection_.RemoveException();
    }
    // Set after either outcome, so it says that a round has given a result, not that a portal was
    // found.
    state_.m_bCaptivePortalDetectionDone = true;
}

// Used when the pre-login is done. Unlike OnNotDetected it asks for no new discovery, and it
// leaves detectedOnce_ as it is, which the next trigger resets.
void KovCaptivePortalRun::StopDetecting() {
    state_.m_bIsDetectingCaptivePortal = false;
    status_.SetDetected(false);
    detection_.RemoveException();
    waitMs_ = kNoWait;
    restartClock_ = true;
}

// The re-discovery after a change of the captive-portal state.
void KovCaptivePortalRun::RedoDiscovery() {
    if (!mode_.OnDemand()) {
        KOV_DEBUG("CaptivePortalDetectionThread: Need to re-do network discovery\n");
        // Asks only while a pass is in progress and no repeat has been requested yet; otherwise
        // nothing is asked, although the line above has been logged.
        if (!host_.DiscoveryTrigger().Asked() && host_.DiscoveryTrigger().InProgress())
            host_.DiscoveryTrigger().Wanted();
    } else {
        KOV_DEBUG("CaptivePortalDetectionThread: Skip re-do network discovery for on-demand mode.\n");
    }
}

unsigned long KovCaptivePortalDetection::Thread(void* parameter) {
    KOV_DEBUG("CaptivePortalDetectionThread: captive portal detection thread starts.\n");
    auto* self = static_cast<KovCaptivePortalDetection*>(parameter);
    if (!self) {
        KOV_ERROR("CaptivePortalDetectionThread: parameter is NULL. quits.\n");
        return static_cast<unsigned long>(-1);
    }
    self->LoadProbes();
    // An earlier thread may have quit in the middle of its rounds and left this flag set. The
    // first trigger would then stop the detection instead of starting it, so the shared flags are
    // reset before the first wait.
    self->state_.m_bIsDetectingCaptivePortal = false;
    self->status_.SetDetected(false);
    self->status_.SetInException(false);
    self->state_.m_bCaptivePortalDetectionDone = false;
    self->state_.m_bCaptivePortalNotification = false;
    KovCaptivePortalRun run(self->host_, self->mode_, *self, self->state_, self->status_, self->enforcer_,
                            self->notification_);
    // The two calls bracket the whole run, and both ways out of Run come back here, so the worker
    // is signed off after a failed wait as well as after a quit.
    self->host_.Signals().EnterWorker();
    const bool failed = !run.Run();
    self->host_.Signals().LeaveWorker();
    KOV_DEBUG("CaptivePortalDetectionThread: captive portal detection thread exit status is (%s).\n",
              failed ? "failed" : "successful");
    return failed ? 1 : 0;
}
