#pragma once
// The network discovery's trigger and its result as the other parts reach
// them: "a discovery is wanted", whether a pass is asked for or runs, and
// the readiness a pass signals when it reached a usable result, and the
// completion an internal network brings. The discovery thread waits on the
// wanted event; the events are the service's signals, the rest the
// discovery's state. The round's serial number is read
// here; raising it is the service's (it fences the HIP exchanges first).
#include <functional>
#include <mutex>
#include <utility>

#include "gateway/kov_discovery_state.h"
#include "kov_agent_notifier.h"
#include "kov_gateway_choice.h"
#include "kov_service_signals.h"

class KovDiscoveryTrigger {
public:
    KovDiscoveryTrigger(KovServiceSignals& signals, KovDiscoveryState& state, IKovAgentNotifier& agent,
                        KovGatewayChoice& choice, std::recursive_mutex& serialLock, std::function<void()> raiseSerial)
        : signals_(signals),
          state_(state),
          agent_(agent),
          choice_(choice),
          serialLock_(serialLock),
          raiseSerial_(std::move(raiseSerial)) {}
    KovDiscoveryTrigger(const KovDiscoveryTrigger&) = delete;
    KovDiscoveryTrigger& operator=(const KovDiscoveryTrigger&) = delete;

    // A discovery is wanted: the discovery thread runs a pass.
    void Wanted();
    // A pass is asked for: the wanted event is set, or a resume during a
    // pass asked for one more.
    bool Asked() const;
    // A pass runs.
    bool InProgress() const { return state_.IsDiscoverInProgress(); }

    // The discovery reached a usable result (the ready event is set).
    bool Ready() const;
    void SignalReady();
    void ResetReady();
    // Waits up to ms for readiness: 0 when ready, kovplatform::kWaitTimeout
    // when the wait ran out (or there is no ready event), else the wait's
    // failure.
    int WaitForReady(int ms);
    // A pass or a manual gateway selection reached a usable result (kept
    // until the next pass starts).
    bool Done() const { return state_.IsNetworkDiscoverDone(); }
    void MarkDone() { state_.SetNetworkDiscoverDone(true); }
    // An internal network is reached (by a pass or a gateway's answer): the
    // gateway list takes the network as internal, the discovery is done and
    // the agent hears so.
    void Complete();

    // The serial number of the discovery round. A new round and every logout
    // raise it, so that the answers of the earlier rounds are stale.
    int Serial() const {
        std::lock_guard lock(serialLock_);
        return signals_.m_nNetworkDiscoverSN;
    }
    void RaiseSerial() { raiseSerial_(); }

    // The events a waiter adds to its own (null before the service created
    // them).
    kovplatform::Event* WantedEvent() const { return signals_.m_hNetworkDiscoverEvent; }
    kovplatform::Event* ReadyEvent() const { return signals_.m_hNetworkDiscoverReadyEvent; }

private:
    KovServiceSignals& signals_;
    KovDiscoveryState& state_;
    IKovAgentNotifier& agent_;
    KovGatewayChoice& choice_;
    std::recursive_mutex& serialLock_;
    std::function<void()> raiseSerial_;
};
