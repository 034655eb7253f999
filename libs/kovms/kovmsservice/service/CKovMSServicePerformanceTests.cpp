// The service's performance-test members: each forwards to the diagnostic
// run's measurements (periphery/kov_performance_tests).
#include "service/CKovMSService.h"

// Inputs go on unchecked and the result comes back unchanged, as in the other members here; limits
// on share or on an index therefore have to be enforced by m_performanceTests or the caller.
int CKovMSService::ServerPerformanceTest(bool inside, int share) {
    return m_performanceTests.TestServers(inside, share);
}

uint32_t CKovMSService::TcpConnectTimeTest(const char* host, uint16_t port) {
    return m_performanceTests.TcpConnectTime(host, port);
}

int CKovMSService::ServerPerformanceTestSingle(int index, bool inside, const char* server) {
    return m_performanceTests.TestServer(index, inside, server);
}

int CKovMSService::GatewayPerformanceTest() {
    return m_performanceTests.TestGateway();
}
