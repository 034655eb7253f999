// The service's named operations of the periphery's monitors and the
// diagnostic run, and the DEM and cloud-log settings: each forwards to the
// part that owns it.
#include "service/CKovMSService.h"

#include "periphery/kov_dem_portal.h"

// ---- the connection monitor, the grace-period monitor, the pre-logon thread ----

unsigned long CKovMSService::NetworkConnectionMonitorThread(void* service) {
    // The cast is valid only if the thread was started with a CKovMSService pointer. A null one is
    // passed on as null, since no member address may be formed from it.
    auto* self = static_cast<CKovMSService*>(service);
    return KovPeripheryMonitors::ConnectionMonitorThread(self ? &self->m_peripheryMonitors : nullptr);
}

// Returns nothing, so a caller cannot tell from here whether the monitor started;
// StartPrelogonThread does pass a result back.
void CKovMSService::StartGracePeriodMonitorThread() {
    m_peripheryMonitors.StartGraceMonitor();
}

unsigned long CKovMSService::RdpGracePeriodMonitorThread(void* service) {
    auto* self = static_cast<CKovMSService*>(service);
    return KovPeripheryMonitors::GraceMonitorThread(self ? &self->m_peripheryMonitors : nullptr);
}

void CKovMSService::StopMonitorThreads() {
    // The two quit events are members of the service, not of the monitors part, so they are handed
    // over with each call.
    m_peripheryMonitors.StopMonitors(m_hRdpGracePeriodMonitorThreadQuitEvent, m_hPrelogonThreadQuitEvent);
}

int CKovMSService::StartPrelogonThread() {
    return m_peripheryMonitors.StartPrelogon();
}

unsigned long CKovMSService::PrelogonThread(void* service) {
    auto* self = static_cast<CKovMSService*>(service);
    // The thread gets the monitors part, not the service, so its work starts from that object;
    // PrelogonThreadImp reaches the same part through RunPrelogon.
    return KovPeripheryMonitors::PrelogonThread(self ? &self->m_peripheryMonitors : nullptr);
}

int CKovMSService::PrelogonThreadImp() {
    return m_peripheryMonitors.RunPrelogon();
}

// ---- the MFA listener ------------------------------------------------------------------

int CKovMSService::StartMFAuthMonitor() {
    return m_peripheryMonitors.StartMfaListener();
}

unsigned long CKovMSService::MFAuthMonitorThread(void* service) {
    auto* self = static_cast<CKovMSService*>(service);
    return KovPeripheryMonitors::MfaListenerThread(self ? &self->m_peripheryMonitors : nullptr);
}

int CKovMSService::MFAuthProcessPacket(int socket) {
    return m_peripheryMonitors.ProcessMfaPacket(socket);
}

// The bytes and their length travel together and are not inspected here, so length must match the
// buffer behind datagram.
int CKovMSService::MFAuthHandleMsg(const uint8_t* datagram, size_t length) {
    return m_peripheryMonitors.HandleMfaNotice(datagram, length);
}

bool CKovMSService::IsHostInTrustedList(const char* host) {
    return m_peripheryMonitors.IsHostTrusted(host);
}

void CKovMSService::AddMFANotificationToResponse(kov_obj* root) {
    m_peripheryMonitors.AddMfaNotice(root);
}

// ---- the diagnostic run ----------------------------------------------------------------

int CKovMSService::ProcessServerStartDiagnostic(CObjDB* request) {
    return m_diagnostics.ProcessStart(request);
}

// The request is ignored: a stop takes no parameters from the client, unlike a start, which hands
// its request on.
int CKovMSService::ProcessServerStopDiagnostic(CObjDB* /*request*/) {
    return m_diagnostics.ProcessStop();
}

void CKovMSService::ProcessServerCancelDiagnostic() {
    m_diagnostics.ProcessCancel();
}

int CKovMSService::StopDiagnostic() {
    return m_diagnostics.Stop();
}

int CKovMSService::StartDiagnosticThread() {
    return m_diagnostics.StartThread();
}

void CKovMSService::JoinDiagnosticThread() {
    m_diagnostics.JoinThread();
}

unsigned long CKovMSService::DiagnosticThread(void* service) {
    // Unlike the monitor threads' entries, this one takes the member's address without a null
    // test, so the thread must be started with a valid service pointer.
    return KovDiagnostics::Thread(&static_cast<CKovMSService*>(service)->m_diagnostics);
}

// ---- DEM and cloud-log settings from the portal and the agent ----------------------

void CKovMSService::UpdateDemFromPortalPrelogin(CObjDB* reply) {
    // Works on the reply alone: no member of the service is read or written here, nor in
    // CheckLmxRegistrar, so neither depends on the state of this object.
    kov_dem_update_from_prelogin(reply);
}

void CKovMSService::CheckLmxRegistrar(CObjDB* request) {
    kov_lmx_registrar_check(request);
}
