// The two agent-side replies the service itself handles: agent-config and
// portal status.
#include "service/win10/CKovMSServiceWin10.h"
#include "tunnel/CControlManager.h"
#include "CObjDB.h"
#include "service/IKovAgentSink.h"
#include "kov_log.h"
#include "service/kov_running_service.h"

void CKovMSServiceWin10::HandleAgentConfig(kov_obj* agentConfig) {
    if (!agentConfig || !kov_obj_get_value(agentConfig, "can-continue-if-portal-cert-invalid"))
        return;
    const char* text = kov_obj_get_string(agentConfig, "can-continue-if-portal-cert-invalid", nullptr);
    bool canIgnore = !(text && CString(text) == "no");
    if (!canIgnore)
        KOV_DEBUG("The flag of ignore invalid portal certificate is set as false.\n");
    SetCanIgnoreInvalidServerCert(canIgnore);
}

void CKovMSServiceWin10::HandlePortalStatus(CObjDB* reply) {
    const char* status = reply ? reply->GetString("portal-status") : nullptr;
    CString text(status ? status : "");
    const char* message = nullptr;
    CString error;
    if (text == "Invalid portal") {
        // The service's error names the real cause when it knows it.
        const char* detail = reply->GetString("error");
        if (detail && detail[0]) {
            error = detail;
            message = error.c_str();
        } else {
            message = "Could not connect to portal";
        }
    } else if (text == "No portal configuration") {
        message = "You are not authorized to connect to Tavro Portal";
    } else if (!text.IsEmpty() && text != "Connected" && text != "Using cached portal config") {
        // Every other status of a portal reply ends this attempt too: the
        // connect is told why instead of waiting for an outcome.
        const char* detail = reply->GetString("error");
        error = detail && detail[0] ? detail : text.c_str();
        message = error.c_str();
    }
    if (!message)
        return;
    CControlManager* manager = g_controlManager;
    if (IKovAgentSink* sink = kov_agent_sink(manager))
        sink->OnConnectionFinished(false, message);
}
