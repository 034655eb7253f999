/*
 * Turns the service's two discovery events and the shared state flags into requests, queries and
 * waits. The events are fetched anew on each call and may be null: signalling then does nothing,
 * and a query takes the event as unset.
 */
#include "gateway/kov_discovery_trigger.h"

#include "gateway/CKovGatewayList.h"
#include "kov_log.h"
#include "kov_network_kind.h"
#include "kov_vpn_status.h"

void KovDiscoveryTrigger::Wanted() {
    KOV_DEBUG("Set network discover event\n");
    if (kovplatform::Event* wanted = WantedEvent())
        wanted->set();
}

bool KovDiscoveryTrigger::Asked() const {
    kovplatform::Event* wanted = WantedEvent();
    bool set = wanted && wanted->is_set();
    bool redo = state_.IsRedoNetworkDiscover();
    KOV_DEBUG("NetworkDisoverEventSet is %s, RedoNetworkDiscovery is %s\n", set ? "yes" : "no", redo ? "yes" : "no");
    return set || redo;
}

// Leaves the ready event as it is, so waking a waiter takes SignalReady as well. The done flag is
// set before the agent hears of the connection.
void KovDiscoveryTrigger::Complete() {
    if (CKovGatewayList* list = choice_.List())
        list->SetNetworkType(KOV_NETWORK_INTERNAL);
    state_.SetNetworkDiscoverDone(true);
    state_.SetSkipReadyForAdvancedIhd(false);
    agent_.SetState("Discovery complete");
    agent_.SetVpnStatus(QV_VPN_STATUS_CONNECTED, 0);
}

bool KovDiscoveryTrigger::Ready() const {
    kovplatform::Event* ready = ReadyEvent();
    return ready && ready->is_set();
}

void KovDiscoveryTrigger::SignalReady() {
    if (kovplatform::Event* ready = ReadyEvent())
        ready->set();
}

void KovDiscoveryTrigger::ResetReady() {
    if (kovplatform::Event* ready = ReadyEvent())
        ready->reset();
}

int KovDiscoveryTrigger::WaitForReady(int ms) {
    kovplatform::Event* ready = ReadyEvent();
    // Without an event this returns at once, not after ms, so a polling caller gets no pause from
    // it.
    if (!ready)
        return kovplatform::kWaitTimeout;
    kovplatform::Event* events[] = {ready};
    return signals_.WaitAny(events, 1, ms);
}
