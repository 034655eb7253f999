#pragma once
// The network discovery's passes, the body of its thread: each pass decides
// whether the device is in the internal or an external network, has the
// gateway list try the internal gateways or connect an external one, and
// records the outcome in the state text, the last error and the VPN status.
// It reaches the service through IKovDiscoveryHost, tells the agent through
// IKovAgentNotifier, writes to the event log and notes its stage; where the
// discovery stands is the KovDiscoveryState it shares with the rest of the
// service; the portal gives the configuration and its status.
#include <atomic>

#include "kov_agent_notifier.h"
#include "kov_connect_notes.h"
#include "kov_event_log.h"
#include "gateway/kov_discovery_state.h"
#include "gateway/kov_discovery_host.h"
#include "gateway/kov_discovery_trigger.h"
#include "kov_gateway_choice.h"
#include "kov_network_location.h"
#include "gateway/kov_traffic_enforcer.h"
#include "kov_captive_portal_check.h"
#include "kov_captive_portal_status.h"
#include "kov_portal.h"
#include "kov_service_signals.h"

class KovCredentialStore;
#include "kov_service_mode.h"
#include "kov_diagnostic_status.h"

class KovDiscoveryPass {
public:
    KovDiscoveryPass(IKovDiscoveryHost& host, KovServiceSignals& signals, KovDiscoveryTrigger& trigger,
                     KovDiscoveryState& state, KovCredentialStore& credentials, KovPortal& portal,
                     KovServiceMode& mode, IKovAgentNotifier& agent, KovEventLog& eventLog,
                     KovConnectNotes& connectNotes, KovNetworkLocation& location, KovGatewayChoice& choice,
                     const KovDiagnosticStatus& diagnostic, IKovTrafficEnforcer& enforcer,
                     IKovCaptivePortalCheck& captivePortalCheck, KovCaptivePortalStatus& captivePortal)
        : host_(host),
          signals_(signals),
          trigger_(trigger),
          state_(state),
          credentials_(credentials),
          portal_(portal),
          mode_(mode),
          agent_(agent),
          eventLog_(eventLog),
          connectNotes_(connectNotes),
          location_(location),
          choice_(choice),
          diagnostic_(diagnostic),
          enforcer_(enforcer),
          captivePortalCheck_(captivePortalCheck),
          captivePortal_(captivePortal) {}
    KovDiscoveryPass(const KovDiscoveryPass&) = delete;
    KovDiscoveryPass& operator=(const KovDiscoveryPass&) = delete;

    // A new round of discovery begins (its serial number is raised): on the
    // thread that starts the discovery's thread, before it starts, so that
    // a request that follows the start (a user switch, whose time the raise
    // clears) is never undone by a thread that is scheduled late.
    void Begin();
    // The thread's loop: passes until the service quits.
    void Run();
    // The wait after a pass without a result: the next wait in ms, 0 to quit.
    int WaitForNextDiscovery(int ms);
    // Internal host detection over IPv4 and, when the portal names one, IPv6
    // side by side.
    int DetectNetworkType();

private:
    enum class Start { Run, Quit, AgentDisabled, Aborted };
    bool RunPass(int& waitMs);       // false: the thread quits
    bool WaitForFedMandate();        // false: the thread quits
    bool WaitForRequest();           // false: the thread quits
    int ResetPassState();            // the network type before the pass
    Start BeginPassLocked();         // request lock held
    bool ChooseNetworkTypeLocked();  // true: an internal network in lite mode ends the pass
    void FinishLiteInternalPass();   // request lock released
    void DiscoverByNetworkType(int previousType);
    bool EndPass(int& waitMs);  // false: the thread quits
    int NextWaitAfterPass(int waitMs);
    bool DiscoverInternalNetwork();  // true: go on with external discovery
    bool InternalFailureEndsPass(int type, int internalCount, int externalCount, bool& external);
    void DiscoverExternalNetwork(int previousType);
    // true when the external gateways' manual-only setting decided the pass.
    bool ManualOnlyDecides(int internalCount, int externalCount);
    void OnExternalFailure();
    void SelectManually();
    void OnDiscoverySucceeded(bool internal);

    IKovDiscoveryHost& host_;
    KovServiceSignals& signals_;
    KovDiscoveryTrigger& trigger_;
    KovDiscoveryState& state_;
    KovCredentialStore& credentials_;  // the challenge and credential flags a pass reads and resets
    KovPortal& portal_;
    KovServiceMode& mode_;
    IKovAgentNotifier& agent_;
    KovEventLog& eventLog_;
    KovConnectNotes& connectNotes_;
    KovNetworkLocation& location_;  // the pass decides it
    KovGatewayChoice& choice_;      // the gateway list and the preferred gateway
    const KovDiagnosticStatus& diagnostic_;  // a diagnostic run waits for the pass
    IKovTrafficEnforcer& enforcer_;
    IKovCaptivePortalCheck& captivePortalCheck_;
    KovCaptivePortalStatus& captivePortal_;
    // Passes in a row that ended with local system error 2.
    std::atomic<int> localSystemError2Count_{0};
};
