// The service's side of the network discovery: the waits its threads share,
// the texts a discovery and a manual gateway choice leave under the
// discovery-text lock, and the service members that hand their work to the
// discovery part.
#include <algorithm>
#include <chrono>
#include <thread>

#include "gateway/kov_internal_host_detection.h"
#include "gateway/kov_route_source.h"
#include "service/CKovMSService.h"
#include "kov_log.h"
#include "kovplatform/platform_error.h"

namespace {

constexpr int kMaxBackoffMs = 1000;

thread_local int t_waitFailures = 0;

}  // namespace

int CKovMSService::WaitForEvents(kovplatform::Event* const* events, size_t count, int timeoutMs) {
    bool complete = count > 0;
    for (size_t i = 0; i < count; ++i)
        complete = complete && events[i] != nullptr;
    if (complete) {
        try {
            int result = kovplatform::wait_any(events, count, timeoutMs);
            t_waitFailures = 0;
            return result;
        } catch (const kovplatform::PlatformError& error) {
            KOV_ERROR("Wait failed, error 0x%X: %s\n", error.code(), error.what());
        }
    } else {
        KOV_ERROR("Wait on a missing event\n");
    }
    // A wait that keeps failing must not spin: back off up to a second, and
    // leave early when the quit event comes.
    int backoff = std::min(kMaxBackoffMs, 50 << std::min(t_waitFailures, 5));
    ++t_waitFailures;
    if (m_hThreadsQuitEvent)
        m_hThreadsQuitEvent->wait(backoff);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff));
    return -2;
}

CString CKovMSService::GetPreferredGateway() const {
    std::lock_guard lock(m_csDiscoveryTexts);
    return m_strPreferredGateway;
}

void CKovMSService::SetPreferredGateway(const char* gateway) {
    std::lock_guard lock(m_csDiscoveryTexts);
    m_strPreferredGateway = gateway ? gateway : "";
}

void CKovMSService::SetPendingManualGateway(const char* gateway) {
    std::lock_guard lock(m_csDiscoveryTexts);
    m_strPendingManualGateway = gateway ? gateway : "";
    m_bManualGatewayPending = gateway != nullptr;
}

bool CKovMSService::TakePendingManualGateway(CString& gateway) {
    std::lock_guard lock(m_csDiscoveryTexts);
    if (!m_bManualGatewayPending)
        return false;
    gateway = m_strPendingManualGateway;
    m_strPendingManualGateway.Empty();
    m_bManualGatewayPending = false;
    return true;
}

int CKovMSService::WaitForNextRetry(int ms) {
    int result;
    {
        CKovRequestLockRelease released(m_csRequest);
        kovplatform::Event* events[] = {m_hThreadsQuitEvent};
        result = WaitForEvents(events, 1, ms);
    }
    if (result == kovplatform::kWaitTimeout) {
        KOV_DEBUG("WaitForNextRetry: Gateway connect is not successful. Retry.\n");
        return ms == 5000 ? 10000 : ms == 10000 ? 20000 : 30000;
    }
    if (result == 0) {
        KOV_DEBUG("WaitForNextRetry: got exit event while internal gateway retry\n");
        return 0;
    }
    KOV_ERROR("dwWaitResult is %d\n", result);
    return ms;
}

// ---- The discovery part's forwarders ------------------------------------------

unsigned long CKovMSService::NetworkDiscoverThread(void* service) {
    KOV_DEBUG("NetworkDiscoverThread: network discover thread starts.\n");
    auto* self = static_cast<CKovMSService*>(service);
    if (!self) {
        KOV_ERROR("NetworkDiscoverThread: parameter is NULL. quits.\n");
        return static_cast<unsigned long>(-1);
    }
    self->m_discoveryPass.Run();
    return 0;
}

int CKovMSService::WaitForNextDiscovery(int ms) {
    return m_discoveryPass.WaitForNextDiscovery(ms);
}

void CKovMSService::SetDiscoveryComplete() {
    m_discoveryPass.SetDiscoveryComplete();
}

int CKovMSService::GetNetworkTypeDS() {
    return m_discoveryPass.DetectNetworkType();
}

int CKovMSService::GetNetworkTypeV6(const char* address, const char* expectedHost) {
    return kov_network_type_by_ipv6_name(address, expectedHost);
}

bool CKovMSService::RetrieveClientIpByRemoteHost(const char* host, unsigned char* address, int* length) {
    return kov_local_address_toward(host, address, length);
}

bool CKovMSService::IsRouteAvailable(const char* host) {
    return kov_route_available(host);
}
