// The service's side of the network discovery: the waits its threads share,
// the texts a discovery and a manual gateway choice leave under the
// discovery-text lock, and the service members that hand their work to the
// discovery part.
#include <algorithm>
#include <chrono>
#include <thread>

#include "gateway/kov_internal_host_detection.h"
#include "gateway/kov_retry_pause.h"
#include "gateway/kov_route_source.h"
#include "service/CKovMSService.h"
#include "kov_log.h"
#include "kovplatform/platform_error.h"

int CKovMSService::WaitForNextRetry(int ms) {
    return kov_wait_out_retry_pause(Signals(), ms);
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
