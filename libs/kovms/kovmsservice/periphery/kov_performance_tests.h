#pragma once
// The diagnostic run's measurements: for each diagnostic server a TCP
// connect time and a download inside or outside the tunnel, and the current
// gateway's latency. The results go to the troubleshooting log; the run's
// servers and stop flag are the diagnostic state's.
#include <cstdint>
#include <string>

#include "kov_gateway_choice.h"
#include "periphery/kov_diagnostic_state.h"
#include "periphery/kov_periphery_host.h"

class CKovTSLog;
class KovProxyRecord;

class KovPerformanceTests {
public:
    KovPerformanceTests(IKovPeripheryHost& host, KovDiagnosticState& diagnostics, CKovTSLog& tsLog,
                        const KovProxyRecord& proxyRecord, const KovGatewayChoice& choice)
        : host_(host), diag_(diagnostics), tsLog_(tsLog), proxyRecord_(proxyRecord), choice_(choice) {}
    KovPerformanceTests(const KovPerformanceTests&) = delete;
    KovPerformanceTests& operator=(const KovPerformanceTests&) = delete;

    // Tests every server of the run (a server text
    // "[scheme://]host[:port][/path]"), sharing the progress points among
    // them; 0.
    int TestServers(bool inside, int share);
    // One server: 0, or -1 when its text is not a server.
    int TestServer(int index, bool inside, const char* server);
    // The TCP connect time in ms to host:port (through the proxy record), 0
    // when the connect failed.
    uint32_t TcpConnectTime(const char* host, uint16_t port);
    // The current gateway's latency (measured as 0 on this platform); 0.
    int TestGateway();

private:
    std::string BestGatewayAddress() const;

    IKovPeripheryHost& host_;
    KovDiagnosticState& diag_;
    CKovTSLog& tsLog_;
    const KovProxyRecord& proxyRecord_;
    const KovGatewayChoice& choice_;  // the gateway the device uses
};
