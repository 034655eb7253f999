// The service's portal stage entries: each call is one portal run.
#include "service/CKovMSServicePortalHost.h"
#include "portal/kov_portal_run.h"
#include "kov_log.h"

int CKovMSService::ProcessServerPortal(int socket, const KovLoginInputs& inputs, int source) {
    PortalHost host(*this);
    return KovPortalRun(host, m_credentials, m_portal, m_device, m_user, Signals(), m_discoveryTrigger, m_mode, *this,
                        m_configuration, *this, m_eventLog, m_connectNotes, *this, m_certificates, m_proxyRecord)
        .ProcessRequest(socket, inputs, source);
}

bool CKovMSService::PreloginPortal(void* session, const char* portal, unsigned char* addressChanged) {
    PortalHost host(*this);
    return KovPortalRun(host, m_credentials, m_portal, m_device, m_user, Signals(), m_discoveryTrigger, m_mode, *this,
                        m_configuration, *this, m_eventLog, m_connectNotes, *this, m_certificates, m_proxyRecord)
        .Prelogin(session, portal, addressChanged);
}

bool CKovMSService::LoginToPortal(void* session, int* challenge, int checkUpdate) {
    PortalHost host(*this);
    return KovPortalRun(host, m_credentials, m_portal, m_device, m_user, Signals(), m_discoveryTrigger, m_mode, *this,
                        m_configuration, *this, m_eventLog, m_connectNotes, *this, m_certificates, m_proxyRecord)
        .Login(session, challenge, checkUpdate);
}

bool CKovMSService::GetConfigFromPortal(const char* portal, CKovMSService* self, int* challenge, int checkUpdate,
                                        int allowCached) {
    if (!self) {
        KOV_DEBUG("entering.\n");
        KOV_ERROR("pThis is NULL. Portal is %s. Returns false.\n", portal ? portal : "(null)");
        return false;
    }
    PortalHost host(*self);
    return KovPortalRun(host, self->m_credentials, self->m_portal, self->m_device, self->m_user, self->Signals(),
                        self->m_discoveryTrigger, self->m_mode, *self, self->m_configuration, *self, self->m_eventLog,
                        self->m_connectNotes, *self, self->m_certificates, self->m_proxyRecord)
        .GetConfig(portal, challenge, checkUpdate, allowCached);
}

int CKovMSService::ProcessPortalLogin(int socket, int allowCached, int checkUpdate, int normalConnect) {
    PortalHost host(*this);
    return KovPortalRun(host, m_credentials, m_portal, m_device, m_user, Signals(), m_discoveryTrigger, m_mode, *this,
                        m_configuration, *this, m_eventLog, m_connectNotes, *this, m_certificates, m_proxyRecord)
        .Retrieve(socket, allowCached, checkUpdate, normalConnect);
}

int CKovMSService::getPortalConfigAndRediscoverIfChanged() {
    const int result = ProcessPortalLogin(0, 1, 0, 0);
    if (result < 0) {
        KOV_ERROR("ProcessPortalLogin failed %d\n", result);
        return 0;
    }
    return m_portalStage.configChanged ? 1 : 0;
}
