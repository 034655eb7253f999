// The service's portal stage entries: each call is one portal run.
#include <cstring>

#include "service/CKovMSServicePortalHost.h"
#include "portal/kov_portal_run.h"
#include "kov_log.h"

// Runs each portal operation through a PortalHost and a KovPortalRun made for that one call, and
// returns the run's result unchanged. PortalServices gathers the service's parts for the run. Host
// and run end with the call, so whatever a later step needs has to sit in the service's members:
// getPortalConfigAndRediscoverIfChanged reads the digests from m_portalStage after its run is
// gone.
KovPortalServices CKovMSService::PortalServices() {
    // Designated initializers must follow the order in which KovPortalServices declares its
    // members; a new entry put in another place does not compile.
    return {
        .credentials = m_credentials,
        .portal = m_portal,
        .device = m_device,
        .user = m_user,
        .signals = Signals(),
        .discovery = m_discoveryTrigger,
        .mode = m_mode,
        .settings = *this,
        .configuration = m_configuration,
        .agent = *this,
        .eventLog = m_eventLog,
        .connectNotes = m_connectNotes,
        .transport = *this,
        .certificates = m_certificates,
        .proxyRecord = m_proxyRecord,
        .location = m_location,
        .choice = m_gatewayChoice,
        .enforcer = *this,
        .captivePortalCheck = m_captivePortalDetection,
        .discoveryState = m_discoveryState,
        .userSwitch = m_userSwitch,
        .signIn = m_signIn,
        .portalNotices = m_portalNotices,
        .stage = m_portalStage,
        .portalSettings = m_portalSettings,
        .portalValues = m_portalValues,
    };
}

int CKovMSService::ProcessServerPortal(int socket, const KovLoginInputs& inputs, int source) {
    PortalHost host(*this);
    return KovPortalRun(host, PortalServices()).ProcessRequest(socket, inputs, source);
}

bool CKovMSService::PreloginPortal(void* session, const char* portal, unsigned char* addressChanged) {
    PortalHost host(*this);
    return KovPortalRun(host, PortalServices()).Prelogin(session, portal, addressChanged);
}

bool CKovMSService::LoginToPortal(void* session, int* challenge, int checkUpdate) {
    PortalHost host(*this);
    return KovPortalRun(host, PortalServices()).Login(session, challenge, checkUpdate);
}

// Works on self, not on this: host and services must both come from self, or the run would mix two
// service objects.
bool CKovMSService::GetConfigFromPortal(const char* portal, CKovMSService* self, int* challenge, int checkUpdate,
                                        int allowCached) {
    // The check comes before self is dereferenced for the host. A null self is logged with the
    // portal's name and counts as a failed retrieval.
    if (!self) {
        KOV_DEBUG("entering.\n");
        KOV_ERROR("pThis is NULL. Portal is %s. Returns false.\n", portal ? portal : "(null)");
        return false;
    }
    PortalHost host(*self);
    return KovPortalRun(host, self->PortalServices()).GetConfig(portal, challenge, checkUpdate, allowCached);
}

int CKovMSService::ProcessPortalLogin(int socket, int allowCached, int checkUpdate, int normalConnect) {
    PortalHost host(*this);
    return KovPortalRun(host, PortalServices()).Retrieve(socket, allowCached, checkUpdate, normalConnect);
}

// Returns 1 only when the retrieval succeeded and the digest differs. A failed retrieval and an
// unchanged configuration both give 0, so the caller can tell them apart only by the log.
int CKovMSService::getPortalConfigAndRediscoverIfChanged() {
    // A refresh takes only what the portal answers now: a portal that does
    // not answer is a failed refresh, never the cached configuration.
    const int result = ProcessPortalLogin(0, 0, 0, 0);
    if (result != 0) {
        KOV_ERROR("ProcessPortalLogin failed %d\n", result);
        return 0;
    }
    // Reached only after a successful retrieval, so a failed one is never taken for a change. The
    // whole array is compared as raw bytes, and a single differing byte counts.
    if (std::memcmp(m_portalStage.cfgDigest, m_portalStage.prevCfgDigest, sizeof m_portalStage.cfgDigest) != 0) {
        KOV_INFO("Config has changed.\n");
        return 1;
    }
    KOV_INFO("Config didn't change.\n");
    return 0;
}
