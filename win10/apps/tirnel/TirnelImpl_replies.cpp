#include "TirnelImpl_replies.h"

#include <cstring>
#include <optional>
#include <string>

#include "tunnel/CControlManager.h"
#include "service/win10/CKovMSServiceWin10.h"
#include "CObjDB.h"
#include "service/IKovAgentSink.h"
#include "TirnelImpl.h"
#include "TirnelImpl_stages.h"
#include "kov_gateway_answer.h"
#include "kov_log.h"
#include "kov_log_text.h"
#include "kov_secret_mask.h"
#include "kov_util.h"
#include "kovplatform/printable_text.h"
#include "service/kov_running_service.h"

namespace {

// Asks the user for the challenge code and sends it to the service. A
// prompt that gives no code (cancelled, or nothing could answer it) ends
// the sign-in that asked for it, saying why, instead of leaving it waiting.
void answer_challenge(CKovMSServiceWin10* service, IKovAgentSink* agent, CObjDB& reply) {
    const char* message = reply.GetString("respmsg");
    CString code = agent ? agent->CollectServerChallengePrompt(message ? message : "") : CString();
    if (code.IsEmpty()) {
        KOV_ERROR("Error happened in collecting challenge code.\n");
        service->EndUnansweredChallenge(agent ? agent->UnansweredPromptReason() : std::string());
        return;
    }
    KovGatewayAnswer answer;
    answer.challengeCode = KovSecretText(std::string(code.c_str()));
    kov_wipe_string(code.GetBuffer());
    service->ProcessServerChallenge(0, answer);
}

}  // namespace

namespace {

// The reply as a dump may show it: secrets masked, server texts unable to
// forge a line.
std::string reply_for_log(const char* text) {
    return text ? kovplatform::printable_xml(kov_mask_secrets_for_log(text)) : std::string();
}

}  // namespace

int SendResponseToQva(const char* text) {
    if (text && kov_log_enabled(KOV_LEVEL_DUMP)) {
        KOV_DUMP("Response is\n");
        kov_log_xml_rows(text);
    }
    CControlManager* manager = g_controlManager;
    auto* service = dynamic_cast<CKovMSServiceWin10*>(kov_running_service(manager));
    IKovAgentSink* agent = kov_agent_sink(manager);
    CObjDB reply(service ? service->GetMemStats() : nullptr);
    if (!reply.SetDoc(text) || !reply.GetRootNode()) {
        KOV_ERROR("Failed to SetDoc. Message: %s\n", reply_for_log(text).c_str());
        return -1;
    }
    const char* type = reply.GetString("type");
    if (!type || !type[0]) {
        KOV_DEBUG("No message type %s\n", reply_for_log(text).c_str());
        return -1;
    }
    if (!service)
        return 0;
    if (std::strcmp(type, "status") == 0) {
        // The stage a connect has come to, for the host to show.
        auto* plugin = dynamic_cast<TirnelImpl*>(agent);
        std::optional<ConnectStageReport> stage =
            kov_connect_stage_of_status(reply.GetString("status"), reply.GetString("state"),
                                        reply.GetString("portal"), reply.GetString("connecting-gateway"),
                                        reply.GetString("saved-config-cause"));
        if (plugin && stage)
            plugin->ReportConnectStage(*stage);
    } else if (std::strcmp(type, "user_credential") == 0) {
        KOV_DEBUG("Handle invalid portal credential\n");
        service->HandleInvalidPortalCredential(&reply);
    } else if (std::strcmp(type, "portal-certificate-verification") == 0) {
        service->HandlePortalCertificateVerification(&reply);
    } else if (std::strcmp(type, "invalid-gateway-credential") == 0) {
        service->HandleInvalidGatewayCredential(&reply);
    } else if (std::strcmp(type, "saml-pre-login") == 0) {
        service->HandleSamlPreLogin(&reply);
    } else if (std::strcmp(type, "challenge") == 0) {
        answer_challenge(service, agent, reply);
    } else if (std::strcmp(type, "hip") == 0) {
        service->HandleServerHip(&reply);
    } else if (std::strcmp(type, "portal") == 0) {
        const char* status = reply.GetString("portal-status");
        if (status && status[0])
            service->HandlePortalStatus(&reply);
    } else if (std::strcmp(type, "change-password-result") == 0) {
        service->HandleChangePasswordResult(&reply);
    } else if (std::strcmp(type, "gateway-failed") == 0) {
        // A gateway the connect gives up for another: the user hears why.
        const char* error = reply.GetString("GatewayError");
        if (auto* plugin = dynamic_cast<TirnelImpl*>(agent); plugin && error && error[0])
            plugin->ReportNotice(error);
    }
    if (kov_obj* agentConfig = kov_obj_get_value(reply.GetRootNode(), "agent-config"))
        service->HandleAgentConfig(agentConfig);
    else
        KOV_DEBUG("Cannot find Agent Config.\n");
    return 0;
}
