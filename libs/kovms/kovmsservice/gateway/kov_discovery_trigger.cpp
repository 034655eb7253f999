#include "gateway/kov_discovery_trigger.h"

#include "kov_log.h"

void KovDiscoveryTrigger::Wanted() {
    KOV_DEBUG("Set network discover event\n");
    if (kovplatform::Event* wanted = WantedEvent())
        wanted->set();
}

bool KovDiscoveryTrigger::Asked() const {
    kovplatform::Event* wanted = WantedEvent();
    bool set = wanted && wanted->is_set();
    bool redo = flags_.m_bRedoNetworkDiscover.load();
    KOV_DEBUG("NetworkDisoverEventSet is %s, RedoNetworkDiscovery is %s\n", set ? "yes" : "no", redo ? "yes" : "no");
    return set || redo;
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
    if (!ready)
        return kovplatform::kWaitTimeout;
    kovplatform::Event* events[] = {ready};
    return signals_.WaitAny(events, 1, ms);
}
