// The service's side of the portal retrieval: the calls into the portal run,
// the portal failure's cause and the last login's credential copy.
#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "CAgentRegConf.h"
#include "gateway/CKovGatewayList.h"
#include "hip/CKovHipCollect.h"
#include "portal/CKovMSServicePortalHost.h"
#include "service/CKovMSService.h"
#include "config/CKovPortalCfg.h"
#include "portal/kov_portal_run.h"
#include "kov_connect_causes.h"
#include "kov_host_text.h"
#include "kov_log.h"
#include "kov_server_msg.h"
#include "kov_util.h"
#include "kovplatform/clock.h"
#include "kovplatform/http_client.h"


void CKovMSService::NoteHttpFailure(const char* path, uint32_t code) {
    const bool login = path && std::strcmp(path, "/tavro/getconfig.esp") == 0;
    if (login || (path && std::strcmp(path, "/tavro/prelogin.esp") == 0))
        m_portalStage.transportFailure = code;
    // A configuration that cannot be read whole.
    if (login && (code == kovplatform::kHttpErrorInvalidResponse || code == kovplatform::kHttpErrorResponseTooLarge))
        m_portalStage.configMalformed = true;
}

std::string CKovMSService::PortalFailureCause() {
    CString host;
    int port = 443;
    CString detail;
    {
        std::lock_guard lock(m_csDiscoveryTexts);
        host = m_strPortalHost;
        port = m_nPortalPort;
        detail = m_strErrorDetail;
    }
    const std::string name = host.IsEmpty() ? std::string(GetPortal().c_str()) : std::string(host.c_str());
    const KovPortalStage& stage = m_portalStage;
    if (stage.configMalformed)
        return kov_cause_portal_config_malformed(name);
    if (stage.transportFailure) {
        std::string cause = kov_cause_portal_transport(stage.transportFailure, name, port);
        if (!cause.empty())
            return cause;
    }
    if (stage.answerMalformed)
        return kov_cause_portal_answer_malformed(name);
    if (detail == "DNS resolve failed")
        return kov_cause_portal_transport(kovplatform::kHttpErrorNameNotResolved, name, port);
    if (IsPortalSamlAuth() && m_saml.authStatus == 1)
        return kov_cause_portal_saml(name);
    return std::string();
}

void CKovMSService::SaveLastPortalCredential() {
    m_portalStage.lastLoginUser = std::string(m_userName, strnlen(m_userName, 3839)).c_str();
    m_portalStage.lastLoginPasswordSlot = m_passwordSlot;
}

bool CKovMSService::GetConfigFromPortal(const char* portal, CKovMSService* self, int* challenge, int checkUpdate,
                                        int allowCached) {
    if (!self) {
        KOV_DEBUG("entering.\n");
        KOV_ERROR("pThis is NULL. Portal is %s. Returns false.\n", portal ? portal : "(null)");
        return false;
    }
    PortalHost host(*self);
    return KovPortalRun(host).GetConfig(portal, challenge, checkUpdate, allowCached);
}

int CKovMSService::ProcessPortalLogin(int socket, int allowCached, int checkUpdate, int normalConnect) {
    PortalHost host(*this);
    return KovPortalRun(host).Retrieve(socket, allowCached, checkUpdate, normalConnect);
}

int CKovMSService::getPortalConfigAndRediscoverIfChanged() {
    const int result = ProcessPortalLogin(0, 1, 0, 0);
    if (result < 0) {
        KOV_ERROR("ProcessPortalLogin failed %d\n", result);
        return 0;
    }
    return m_portalStage.configChanged ? 1 : 0;
}
