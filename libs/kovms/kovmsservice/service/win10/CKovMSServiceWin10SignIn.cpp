// The agent's side of the saml-pre-login reply: the user signs in with SAML
// or CAS in a browser, the plug-in shows where and takes the result back,
// and the result goes to the portal login or to the gateway login that
// waits for it. A sign-in that is cancelled, times out or cannot be read
// ends the connect with one line that says so.
#include <cstdlib>
#include <string>

#include "tunnel/CControlManager.h"
#include "service/win10/CKovMSServiceWin10.h"
#include "CKovRegKey.h"
#include "CObjDB.h"
#include "service/IKovAgentSink.h"
#include "kov_connect_causes.h"
#include "kov_log.h"
#include "service/kov_sign_in.h"
#include "kovplatform/printable_text.h"
#include "kovplatform/secret_text.h"
#include "service/kov_running_service.h"

namespace {

// How long the user has for the sign-in, in seconds: the "KovQvS" value
// "SignInTimeout" when it is a number from 1 to 3600, else five minutes.
constexpr int kDefaultSignInTimeout = 300;

int sign_in_timeout() {
    char value[32] = {};
    if (CKovRegKey("KovQvS", 1).GetRegValue("SignInTimeout", value, sizeof value) != 0)
        return kDefaultSignInTimeout;
    char* end = nullptr;
    long seconds = std::strtol(value, &end, 10);
    if (end == value || *end != '\0' || seconds < 1 || seconds > 3600) {
        KOV_ERROR("SignInTimeout %s is not a number of seconds from 1 to 3600; using %d\n", value,
                  kDefaultSignInTimeout);
        return kDefaultSignInTimeout;
    }
    return static_cast<int>(seconds);
}

}  // namespace

// Ends the sign-in without a result: the connect ends with the cause, and a
// gateway login that waits for the result is cancelled.
void CKovMSServiceWin10::EndSignIn(const KovSignInAsk& ask, const std::string& cause) {
    KOV_ERROR("%s\n", cause.c_str());
    if (IKovAgentSink* agent = kov_running_agent_sink())
        agent->OnConnectionFinished(false, cause.c_str());
    if (ask.portal)
        return;
    ProcessServerCancelGatewayLogin(0, KovGatewayAnswer());
}

int CKovMSServiceWin10::HandleSamlPreLogin(CObjDB* reply) {
    KovSignInAsk ask;
    std::string why;
    const bool readable = kov_sign_in_ask_from_reply(reply ? reply->GetRootNode() : nullptr, ask, why);
    const std::string server = ask.portal ? std::string(GetPortal().c_str()) : ask.gateway;
    const std::string where = (ask.portal ? "portal " : "gateway ") + server;
    if (!readable) {
        EndSignIn(ask, kov_cause_sign_in_malformed(where, why));
        return 0;
    }
    IKovAgentSink* agent = kov_running_agent_sink();
    if (!agent)
        return 0;
    KOV_INFO("%s wants a %s sign-in (%s)\n", where.c_str(), ask.cas ? "CAS" : "SAML",
             ask.binding == KovSignInBinding::Post ? "form post" : "redirect");
    KovSignInResult result;
    result.cas = ask.cas;
    switch (agent->CollectSignInResult(ask, server, sign_in_timeout(), result)) {
    case IKovAgentSink::SignInOutcome::Cancelled:
        EndSignIn(ask, kov_cause_sign_in_cancelled(where));
        return 0;
    case IKovAgentSink::SignInOutcome::TimedOut:
        EndSignIn(ask, kov_cause_sign_in_timed_out(where));
        return 0;
    case IKovAgentSink::SignInOutcome::Answered:
        break;
    }
    KOV_INFO("Signed in at %s as %s\n", where.c_str(), kovplatform::printable_text(result.user.c_str(), 256).c_str());
    if (ask.portal) {
        if (agent->LoginPortalAfterSignIn(result) < 0)
            agent->OnConnectionFinished(false, "Cannot setup VPN connection!");
    } else {
        ProcessServerInvalidGatewayCredential(0, kov_sign_in_gateway_answer(result));
    }
    kov_wipe_text(result.secret);
    return 0;
}
