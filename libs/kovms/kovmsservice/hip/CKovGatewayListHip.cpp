// The HIP report to the gateways of the network: the best gateway of an
// external network, or every trusted internal gateway in a thread of its
// own. The gateways are the HIP report thread's snapshot copies.
#include <memory>
#include <string>
#include <vector>

#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "gateway/kov_gateway_host.h"
#include "hip/kov_host_information.h"
#include "kov_hip_state.h"
#include "kov_connect_cancel.h"
#include "kov_log.h"
#include "kov_thread.h"
#include "kovplatform/event.h"
#include "kovplatform/platform_error.h"
#include "kov_text.h"

namespace {

// Shared by all threads' done events in one wait, not granted to each thread; FinishHipThreads
// also uses it as the length of a single join attempt.
constexpr int kInternalWaitMs = 60000;
// Counts the repeats after a first wait, so WaitHipThreads waits at most four times.
constexpr int kHibernationRewaits = 3;

// The record of one internal gateway's HIP thread.
struct HipReportToGateway {
    // Borrowed from m_internal; the record does not delete it.
    CKovGateway* gateway = nullptr;
    IKovGatewayHost* host = nullptr;  // null when the gateway has no service
    // Copies owned by the record, so the thread does not read through the caller's character
    // pointers.
    std::string digest, ipv4, ipv6, head, report;
    // Owned by the events vector in HipSendInternal, which outlives the thread because
    // FinishHipThreads joins it first.
    kovplatform::Event* done = nullptr;
    int serial = 0;
    int extraWaitMs = 0;
    // A std::string cannot tell a null address from an empty one; these flags let the thread pass
    // null again for an address that was not given.
    bool hasIpv4 = false, hasIpv6 = false;
};

}  // namespace

// Sends on the calling thread. A missing best gateway and a failed send both give -1, so the
// caller can tell them apart only in the log.
int CKovGatewayList::HipSendExternal(const char* digest, const char* ipv4, const char* ipv6, const char* head,
                                     const char* report, int serial) {
    CKovGateway* best = m_pBestGateway;
    if (!best) {
        KOV_DEBUG("Best gateway is empty, no need to send HIP\n");
        return -1;
    }
    KOV_DEBUG("Send hip report to gateway %s\n", best->GetHost());
    if (best->SendHipReportToGateway(digest, ipv4, ipv6, head, report, serial)) {
        KOV_DEBUG("SendHipReportToGateway %s returns TRUE.\n", best->GetHost());
        return 0;
    }
    KOV_DEBUG("SendHipReportToGateway %s returns FALSE.\n", best->GetHost());
    return -1;
}

// Thread entry for one record, which stays owned by HipSendInternal. The result of the send goes
// only to the log: the done event says that the thread has finished its work, not that the report
// arrived.
unsigned long CKovGatewayList::SendHipReportToGatewayThread(void* parameter) {
    KOV_INFO("Start %s\n", "SendHipReportToGatewayThread");
    auto* record = static_cast<HipReportToGateway*>(parameter);
    if (!record)
        return 0;
    // One address family is enough, but digest, head and report must all have text. A refused
    // record still reaches the done event below; otherwise the caller would wait its full time for
    // it.
    if (!record->gateway || (!record->hasIpv4 && !record->hasIpv6) || record->digest.empty() ||
        record->head.empty() || record->report.empty()) {
        KOV_ERROR("SendHipReportToGatewayThread: invalid parameter\n");
    } else {
        IKovGatewayHost* host = record->host;
        // The HIP report quit event, and the stop's quit event of the HIP
        // threads, also end a connect or TLS exchange in flight.
        KovThreadQuitEvent quit(host ? host->HostInformation().HoldEvent() : nullptr);
        // Both quit objects live to the end of this block and so cover the whole send.
        KovThreadQuitEvent stop(host ? host->HostInformation().QuitEvent() : nullptr);
        bool sent = record->gateway->SendHipReportToGateway(
            record->digest.c_str(), record->hasIpv4 ? record->ipv4.c_str() : nullptr,
            record->hasIpv6 ? record->ipv6.c_str() : nullptr, record->head.c_str(), record->report.c_str(),
            record->serial);
        KOV_DEBUG("SendHipReportToGateway %s returns %s.\n", record->gateway->GetHost(), sent ? "true" : "false");
    }
    // Signalled on every path: the caller waits for it.
    if (record->done)
        record->done->set();
    return 0;
}

// Waits for the threads' done events; true when all were signalled.
bool CKovGatewayList::WaitHipThreads(const std::vector<kovplatform::Event*>& done, int timeoutMs) {
    for (int rewaits = 0;; ++rewaits) {
        if (kovplatform::wait_all(done.data(), done.size(), timeoutMs))
            return true;
        if (!m_service->Mode().JustResumed())
            return false;
        KOV_DEBUG("HipReportThread: detected just resumed from hibernation. Try again to wait for "
                  "SendHipReportToGatewayThread.\n");
        // Tested after the wait, so rewaits of 0, 1 and 2 lead to another round and 3 ends the
        // loop.
        if (rewaits >= kHibernationRewaits) {
            KOV_DEBUG("HipReportThread: already tried 3 times. break\n");
            return false;
        }
    }
}

// Starts one thread per usable gateway and leaves waiting, joining and closing to
// FinishHipThreads. The three vectors grow together, one entry per running thread; a gateway that
// is skipped or fails leaves no entry. They stay in this frame until FinishHipThreads returns,
// which keeps the threads' parameters alive.
int CKovGatewayList::HipSendInternal(const char* digest, const char* ipv4, const char* ipv6, const char* head,
                                     const char* report, int serial, int maxDelayMs) {
    const size_t count = m_internal.size();
    std::vector<std::unique_ptr<HipReportToGateway>> records;
    std::vector<std::unique_ptr<kovplatform::Event>> events;
    std::vector<kov_thread_handle> threads;
    // Cleared before the first thread starts, so that the value read after the joins is not left
    // over from an earlier report.
    m_service->HipState().SetInternalCookieRefused(false);
    for (size_t i = 0; i < count; ++i) {
        CKovGateway* gateway = m_internal[i];
        if (!gateway) {
            KOV_ERROR("HipReportThread: m_pGatewayItem+%d is NULL.\n", static_cast<int>(i));
            // Log lines here number a thread by its place in m_internal, those of FinishHipThreads
            // by its place in threads. If gateway 0 is skipped, gateway 1 is thread 1 here and
            // thread 0 there.
            continue;
        }
        if (!gateway->IsServerCertVerified()) {
            KOV_DEBUG("HipReportThread: skip to create thread %d for gateway %s\n", static_cast<int>(i),
                      gateway->GetHost());
            continue;
        }
        auto record = std::make_unique<HipReportToGateway>();
        record->gateway = gateway;
        // A gateway of the list runs under the list's service.
        record->host = gateway->m_host ? m_service : nullptr;
        record->digest = text_or_empty(digest);
        record->hasIpv4 = ipv4 != nullptr;
        record->hasIpv6 = ipv6 != nullptr;
        record->ipv4 = text_or_empty(ipv4);
        record->ipv6 = text_or_empty(ipv6);
        record->head = text_or_empty(head);
        record->report = text_or_empty(report);
        record->serial = serial;
        record->extraWaitMs = maxDelayMs;
        try {
            // Manual reset keeps the event signalled, so a repeated wait_all still counts the
            // threads that finished during an earlier wait.
            events.push_back(std::make_unique<kovplatform::Event>(kovplatform::EventReset::Manual, false));
        } catch (const kovplatform::PlatformError& error) {
            KOV_ERROR("pHipReportToGatewayParam[i].hThreadStopEvent = CreateEvent(NULL, TRUE, FALSE, NULL) assertion "
                      "failed with error %d!\n",
                      static_cast<int>(error.code()));
            // Gives up on the remaining gateways too; the threads already started are still waited
            // for and joined below.
            break;
        }
        record->done = events.back().get();
        KOV_DEBUG("Send hip report to gw: %s\n", gateway->GetHost());
        KOV_DEBUG("HipReportThread: start the thread %d for gateway %s\n", static_cast<int>(i), gateway->GetHost());
        kov_thread_handle thread = nullptr;
        // The thread gets the record's heap address, which does not change when the unique_ptr
        // moves into records afterwards.
        if (kov_thread_create(&thread, &CKovGatewayList::SendHipReportToGatewayThread, record.get()) != 0) {
            KOV_ERROR("HipReportThread: Failed to start thread %d for gateway %s\n", static_cast<int>(i),
                      gateway->GetHost());
            // No thread will signal this event; left in the vector, it would make wait_all run
            // into its timeout.
            events.pop_back();
            continue;
        }
        threads.push_back(thread);
        records.push_back(std::move(record));
    }
    return FinishHipThreads(records.size(), events, threads, maxDelayMs);
}

// Waits once normally and, if that times out, once more after asking the threads to stop. Once
// threads were started the result is 0 even after a timeout, which shows only in the log.
int CKovGatewayList::FinishHipThreads(size_t started, const std::vector<std::unique_ptr<kovplatform::Event>>& events,
                                      std::vector<kov_thread_handle>& threads, int maxDelayMs) {
    if (started == 0) {
        KOV_DEBUG("No hip report thread is created.\n");
        return 0;
    }
    std::vector<kovplatform::Event*> done;
    for (const auto& event : events)
        done.push_back(event.get());
    const int count = static_cast<int>(started);
    // A maxDelayMs of 30000 gives a wait of 90000 ms; a negative one adds nothing.
    if (WaitHipThreads(done, kInternalWaitMs + (maxDelayMs > 0 ? maxDelayMs : 0))) {
        KOV_DEBUG("HipReportThread: All %d threads are finished\n", count);
    } else {
        KOV_ERROR("HipReportThread: Wait for %d threads termination timed out\n", count);
        KOV_DEBUG("Set event to stop sending hip report\n");
        m_service->HipReportSchedule().HoldReports();
        // Allows for one connect and one receive timeout, turned into milliseconds: settings of 10
        // and 30 give 40000 ms.
        const int quitWaitMs = (m_service->Settings().GetConnectTimeout() + m_service->Settings().GetReceiveTimeout()) * 1000;
        if (kovplatform::wait_all(done.data(), done.size(), quitWaitMs))
            KOV_DEBUG("HipReportThread: All %d threads quit after sending quit event\n", count);
        else
            KOV_ERROR("HipReportThread: Not all %d threads quit after sending quit event.\n", count);
        // Undoes HoldReports on both outcomes of the second wait.
        m_service->HipReportSchedule().ReleaseReports();
    }
    // The records and events go with this frame: every thread is joined first.
    for (size_t i = 0; i < threads.size(); ++i) {
        kov_thread_handle* refs[] = {&threads[i]};
        // The done event is set before the thread returns, so it cannot replace the join. The
        // number of attempts has no limit, because a running thread still uses the record and
        // event of this call.
        while (kov_thread_join_multiple_within(1, refs, kInternalWaitMs) != 0)
            KOV_ERROR("HipReportThread: thread %d has not ended yet\n", static_cast<int>(i));
        kov_thread_close(&threads[i]);
        KOV_DEBUG("HipReportThread: closed handle of thread %d.\n", static_cast<int>(i));
    }
    // Read after the joins, when no thread of this round can still change it.
    if (m_service->HipState().InternalCookieRefused()) {
        KOV_DEBUG("Set network discover event because of invalid gateway auth cookie.\n");
        m_service->DiscoveryTrigger().Wanted();
    }
    return 0;
}
