#pragma once
// The agent's answer to a gateway's credential prompt, as the agent sends
// it ("invalid-gateway-credential"), handed to the service: with a new
// password it starts a password change, without one ("#" alone) it ends
// any that was pending.
#include <string>

#include "CObjDB.h"
#include "service/CKovMSService.h"
#include "service/kov_agent_request.h"

namespace kovtest {

inline int answer_gateway_prompt(CKovMSService& service, const std::string& user, const std::string& password,
                                 const std::string& newPassword = std::string()) {
    const std::string text = "<request><type>invalid-gateway-credential</type><user>" + user + "</user><passwd>#" +
                             password + "</passwd><manual>no</manual><new-password>#" + newPassword +
                             "</new-password></request>";
    CObjDB request(nullptr, "request");
    if (!request.SetDoc(text.c_str()))
        return -1;
    return service.ProcessServerInvalidGatewayCredential(0, kov_gateway_answer_from_request(request));
}

}  // namespace kovtest
