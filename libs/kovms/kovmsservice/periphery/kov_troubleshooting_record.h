#pragma once
// A troubleshooting error: the state of the service, the portal, the failed
// gateway, the tunnel and the network gathered into the troubleshooting log,
// and the report written outside a diagnostic run. The portal's connect
// time and the error's time are the diagnostic state's; the service's
// state comes through the host.
#include "kov_service_mode.h"
#include <cstdint>

#include "kov_captive_portal_status.h"
#include "kov_connect_notes.h"
#include "periphery/kov_diagnostic_state.h"
#include "kov_event_log.h"
#include "kov_gateway_choice.h"
#include "kov_network_location.h"
#include "periphery/kov_periphery_host.h"

class CKovGateway;
class CKovTSLog;
class KovDeviceIdentity;
class KovUserIdentity;
class KovCertificateState;
class KovProxyRecord;
class KovPortal;

class KovTroubleshootingRecord {
public:
    KovTroubleshootingRecord(IKovPeripheryHost& host, const KovServiceMode& mode, const KovDeviceIdentity& device,
                             const KovUserIdentity& user, KovDiagnosticState& diagnostics, CKovTSLog& tsLog,
                             KovEventLog& eventLog, const KovConnectNotes& connectNotes,
                             const KovProxyRecord& proxyRecord, const KovCertificateState& certificates,
                             const KovNetworkLocation& location, const KovGatewayChoice& choice,
                             const KovCaptivePortalStatus& captivePortal, const KovPortal& portal)
        : host_(host),
          mode_(mode),
          device_(device),
          user_(user),
          diag_(diagnostics),
          tsLog_(tsLog),
          eventLog_(eventLog),
          connectNotes_(connectNotes),
          proxyRecord_(proxyRecord),
          certificates_(certificates),
          location_(location),
          choice_(choice),
          captivePortal_(captivePortal),
          portal_(portal) {}
    KovTroubleshootingRecord(const KovTroubleshootingRecord&) = delete;
    KovTroubleshootingRecord& operator=(const KovTroubleshootingRecord&) = delete;

    // Records one troubleshooting error (gateway may be null); 0.
    int RecordError(const char* error, CKovGateway* gateway, const char* detail);
    // The record of an error whose context names a gateway host: the
    // gateway in use when its host is the context, else none.
    int RecordErrorOf(const char* error, const char* gatewayHost, const char* detail);
    // The portal's TCP connect time in ms (measured once, then kept); 0
    // when it cannot be reached.
    int32_t PortalConnectTime();
    // The attempted external gateways into the log.
    void AddAttemptedGateways();

private:
    IKovPeripheryHost& host_;
    const KovServiceMode& mode_;
    const KovDeviceIdentity& device_;
    const KovUserIdentity& user_;
    KovDiagnosticState& diag_;
    CKovTSLog& tsLog_;
    KovEventLog& eventLog_;
    const KovConnectNotes& connectNotes_;
    const KovProxyRecord& proxyRecord_;
    const KovCertificateState& certificates_;
    const KovNetworkLocation& location_;
    const KovGatewayChoice& choice_;
    const KovCaptivePortalStatus& captivePortal_;
    const KovPortal& portal_;  // its address
};
