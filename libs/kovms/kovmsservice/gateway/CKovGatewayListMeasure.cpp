// Measuring the external gateways: one thread per selectable gateway (at
// most KOV_MAX_MEASURED_GATEWAYS), all released together by the start event,
// each timing one TLS handshake with its gateway. The discovery thread waits
// until every thread has ended and joins them all before it reads what they
// measured: a measuring thread writes only its own gateway's members, and
// the measured order under the list lock.
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "gateway/kov_gateway_host.h"
#include "gateway/kov_gateway_discovery.h"
#include "kov_credential_store.h"
#include "kov_log.h"
#include "kovplatform/event.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/thread.h"

namespace {

// How often the discovery thread looks whether every measuring thread has
// ended, when no measure end event wakes it (a probe that failed sets none).
constexpr int kMeasureEndWaitMs = 20;
// A measuring thread ends within the probe's time-outs; past this, the wait
// is logged and goes on (its record must outlive it).
constexpr int kJoinWarnMs = 120000;

bool valid_duration(const CKovGateway* gateway) {
    return gateway->m_nResponseTime != 0 && gateway->m_nResponseTime != -1;
}

// The threads, events and records of one measurement. Whatever way the
// discovery leaves, every thread is let go (the start event) and joined
// before the records and events it uses are freed.
class MeasuringThreads {
public:
    explicit MeasuringThreads(size_t count) : records(count), stops(count) {}
    ~MeasuringThreads() { JoinAll(); }
    MeasuringThreads(const MeasuringThreads&) = delete;
    MeasuringThreads& operator=(const MeasuringThreads&) = delete;

    // The start and end events of the measurement: false when one cannot be
    // made.
    bool CreateEvents() {
        start = MakeEvent(kovplatform::EventReset::Manual, "hMeasureStartEvent");
        if (!start)
            return false;
        end = MakeEvent(kovplatform::EventReset::Auto, "hMeasureEndEvent");
        return end != nullptr;
    }

    // The stop event and the thread of the record in this slot: false when
    // either cannot be made.
    bool StartThread(size_t slot) {
        ExternalGateway& record = records[slot];
        stops[slot] = MakeEvent(kovplatform::EventReset::Manual, "pThreadStopEvents[cntInDiscover]");
        if (!stops[slot])
            return false;
        record.stop = stops[slot].get();
        KOV_DEBUG("start the %d thread for gateway %s\n", static_cast<int>(slot), record.gateway->GetHost());
        try {
            threads.push_back(kovplatform::Thread::start(&CKovGatewayList::ProcessExternalGatewayThread, &record));
        } catch (const kovplatform::PlatformError& error) {
            KOV_ERROR("!kov_thread_create(pGatewayThreadHandle + cntInDiscover, ProcessExternalGatewayThread, "
                      "pExternalGatewayThreadParams + cntInDiscover) assertion failed with error %d!\n",
                      static_cast<int>(error.code()));
            return false;
        }
        return true;
    }

    // An event, or null with the failure logged under the given name.
    static std::unique_ptr<kovplatform::Event> MakeEvent(kovplatform::EventReset reset, const char* name) {
        try {
            return std::make_unique<kovplatform::Event>(reset);
        } catch (const kovplatform::PlatformError& error) {
            KOV_ERROR("%s = CreateEvent(NULL, %s, FALSE, NULL) assertion failed with error %d!\n", name,
                      reset == kovplatform::EventReset::Manual ? "TRUE" : "FALSE", static_cast<int>(error.code()));
            return nullptr;
        }
    }

    bool AllStopped() const {
        for (size_t i = 0; i < threads.size(); ++i)
            if (!stops[i]->is_set())
                return false;
        return true;
    }

    void JoinAll() {
        if (joined)
            return;
        joined = true;
        KOV_DEBUG("make sure all threads exit.\n");
        // Threads still waiting for the start (a discovery that failed
        // part-way) run their probe and end.
        if (start && !start->is_set())
            start->set();
        bool late = false;
        for (auto& thread : threads)
            if (!thread->join(kJoinWarnMs))
                late = true;
        if (late) {
            KOV_ERROR("failed to wait for all threads exit.\n");
            for (auto& thread : threads)
                thread->join(kovplatform::kInfinite);
        }
        KOV_DEBUG("all threads should exit.\n");
        for (size_t i = 0; i < threads.size(); ++i)
            KOV_DUMP("closed handle of thread %d.\n", static_cast<int>(i));
    }

    std::unique_ptr<kovplatform::Event> start;
    std::unique_ptr<kovplatform::Event> end;
    std::vector<ExternalGateway> records;
    std::vector<std::unique_ptr<kovplatform::Event>> stops;
    std::vector<std::unique_ptr<kovplatform::Thread>> threads;  // threads[i] uses records[i] and stops[i]
    bool joined = false;
};

}  // namespace

unsigned long CKovGatewayList::ProcessExternalGatewayThread(void* parameter) {
    auto* record = static_cast<ExternalGateway*>(parameter);
    KOV_DUMP("Start %s\n", __func__);
    if (!record || !record->list || !record->gateway || !record->start || !record->end) {
        KOV_ERROR("ProcessExternalGatewayThread: invalid parameter\n");
        if (record && record->stop)
            record->stop->set();
        return 0;
    }
    CKovGatewayList* list = record->list;
    CKovGateway* gateway = record->gateway;
    const char* host = gateway->GetHost();
    KOV_DEBUG("ProcessExternalGatewayThread: gateway %s wait for start measure event\n", host);
    record->start->wait(kovplatform::kInfinite);
    KOV_DEBUG("ProcessExternalGatewayThread: gateway %s got start measure event\n", host);

    bool routed = true;
    bool setEnd = false;
    if (gateway->ProcessGatewayAsExternal()) {
        std::lock_guard lock(list->m_lock);
        if (!gateway->GetClientIpForGateway(gateway->m_bUseIpv6 != 0)) {
            if (gateway->HasProxy()) {
                KOV_DEBUG("proxy exist, we don't check route to gateway\n");
            } else {
                KOV_ERROR("Failed to get client ip for gateway %s.\n", host);
                if ((gateway->m_bUseIpv6 != 0) != list->ServicePrefersIpv6()) {
                    KOV_DEBUG("Already tried with ipv%s\n", gateway->m_bUseIpv6 ? "6" : "4");
                } else if (kov_other_family_has_address(gateway)) {
                    gateway->m_bUseIpv6 = gateway->m_bUseIpv6 ? 0 : 1;
                    if (!gateway->GetClientIpForGateway(gateway->m_bUseIpv6 != 0))
                        KOV_DEBUG("Failed to get client ip for gateway %s.\n", host);
                } else {
                    KOV_DEBUG("Skip setting to use %s\n", gateway->m_bUseIpv6 ? "ipv4" : "ipv6");
                }
                // No route toward the gateway was known when it was
                // measured: it takes no part in this selection.
                gateway->m_nResponseTime = -1;
                routed = false;
            }
        }
        if (routed) {
            KOV_DEBUG("Set %d sorted gateway %s. Duration: %dms\n", static_cast<int>(list->m_sorted.size()), host,
                      gateway->m_nResponseTime);
            list->AppendSorted(gateway);
        }
    }
    if (routed) {
        int processed;
        {
            std::lock_guard lock(list->m_lock);
            processed = static_cast<int>(list->m_sorted.size());
        }
        KOV_DEBUG("gateway %s has been processed: duration is %dms, %d gateway processed \n", host,
                  gateway->m_nResponseTime, processed);
        if (gateway->m_nResponseTime == -1) {
            KOV_DEBUG("ProcessExternalGatewayThread: Duration is -1. Don't set measure end event for gateway %s\n",
                      host);
        } else {
            KOV_DEBUG("ProcessExternalGatewayThread: Set measure end event for gateway %s\n", host);
            setEnd = true;
        }
    }
    // Stopped before the end event wakes the discovery thread, so that it
    // sees this thread ended as soon as it wakes (otherwise the last
    // thread's end costs it a whole wait).
    record->stop->set();
    if (setEnd)
        record->end->set();
    return 0;
}

bool CKovGatewayList::MeasureExternalGateways(CKovGateway*& preferred) {
    preferred = nullptr;
    const int count = GetExternalCount();
    std::unique_ptr<MeasuringThreads> m;
    try {
        m = std::make_unique<MeasuringThreads>(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        KOV_ERROR("pExternalGatewayThreadParams = new ExternalGateway[m_egwCnt] assertion failed with error %d!\n",
                  ENOMEM);
        return false;
    }
    if (!m->CreateEvents())
        return false;

    const CString preferredName = m_service ? m_service->GatewayChoice().PreferredName() : CString();
    const int source = m_service ? m_service->GatewayChoice().PreferredSource() : 0;
    const int prelogon = m_service ? m_service->Mode().PrelogonInProcess() : 0;
    int preferredSlot = -1;
    bool failed = false;
    bool limitLogged = false;
    std::vector<CKovGateway*> lowPriority;
    for (int k = 0; k < count; ++k) {
        CKovGateway* gateway = GetExternalGateway(k);
        if (!gateway->IsGatewaySelectableBaseOnRegion()) {
            KOV_DEBUG("REGION-PRIO, gateway %d is not selectable base on region\n", k);
            gateway->m_nResponseTime = -1;
            continue;
        }
        KOV_DUMP("pg, pg is %s, gateway ip is %s, remotehoststr=%s, remotehoststrv6=%s, prefergatewaysource=%d, "
                 "isprelogonInProcess is %d\n",
                 preferredName.c_str(), gateway->GetHost(),
                 gateway->m_pszRemoteHost ? gateway->m_pszRemoteHost : "NULL",
                 gateway->m_szRemoteHostV6[0] ? gateway->m_szRemoteHostV6 : "NULL", source, prelogon);
        const bool isPreferred = prelogon == 0 && source == 0 && gateway->IsPreferredGateway();
        if (gateway->m_bManual && gateway->m_nPriority == 0) {
            KOV_DEBUG("gateway %d of %s is manual select only, will not be in rediscover list\n", k,
                      gateway->GetHost());
            gateway->m_nResponseTime = -1;
            continue;
        }
        const size_t slot = m->threads.size();
        if (slot >= static_cast<size_t>(KOV_MAX_MEASURED_GATEWAYS)) {
            if (!limitLogged) {
                KOV_DEBUG("QV Windows client only support up to 64 auto discovery gateways\n");
                limitLogged = true;
            }
            gateway->m_nResponseTime = -1;
            continue;
        }
        if (isPreferred) {
            gateway->m_nPriority = 1;
            preferredSlot = static_cast<int>(slot);
        }
        if (static_cast<uint32_t>(gateway->m_nPriority) > 3) {
            KOV_DEBUG("leave low and lowest priority for last selection\n");
            lowPriority.push_back(gateway);
        }
        ExternalGateway& record = m->records[slot];
        record = ExternalGateway{this, static_cast<uint8_t>(isPreferred ? 1 : 0), gateway, m->start.get(),
                                 m->end.get(), nullptr};
        if (!m->StartThread(slot)) {
            failed = true;
            break;
        }
    }
    if (m_service && m_service->GatewayChoice().PreferredSource() == 1)
        m_service->GatewayChoice().SetPreferredSource(0);
    if (failed)
        return false;  // the threads already started are let go and joined
    if (m->threads.empty()) {
        KOV_DEBUG("There is no gateway suitable to discovery\n");
        return false;
    }

    KOV_DEBUG("set hStartDiscoverEvent\n");
    m->start->set();

    // A measuring thread's results are read only once its stop event is set.
    CKovGateway* preferredGateway = preferredSlot >= 0 ? m->records[static_cast<size_t>(preferredSlot)].gateway : nullptr;
    bool favoured = false;
    auto favour_preferred = [&](const char* line) {
        if (!preferredGateway || favoured || !m->stops[static_cast<size_t>(preferredSlot)]->is_set() ||
            !valid_duration(preferredGateway))
            return;
        KOV_DEBUG("%s", line);
        preferredGateway->m_nResponseTime = 1;
        preferredGateway->m_nPriority = 1;
        favoured = true;
    };
    for (int i = 0;;) {
        KOV_DUMP("wait for hMeasureEndEvent. i is %d\n", i);
        if (m->end->wait(kMeasureEndWaitMs)) {
            KOV_DEBUG("Got hMeasureEndEvent\n");
            favour_preferred("pg, prefer gateway connected! exit now from discovering\n");
            if (m_service && m_service->Credentials().m_bUserCredentialInvalid.load()) {
                m_bInvalidFormat = true;
                KOV_DEBUG("invalid user passwd format. Do not wait for all threads' completeness.\n");
                break;
            }
            ++i;
        }
        if (m->AllStopped())
            break;
    }
    KOV_DEBUG("Outside the wait loop. bTunnelCreated is %d\n", 0);
    // Nothing the threads measured is read before they all ended.
    m->JoinAll();
    favour_preferred("pg, prefer gateway connected in timing issue handling! exit now from discovering\n");
    preferred = preferredGateway;
    return true;
}
