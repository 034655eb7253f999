#pragma once
// The requests of an agent process that the command channel's listener
// reads into the values the plug-in hands the service directly: a
// connect's inputs ("portal", "user_credential") and the answer to a
// waiting gateway login ("invalid-gateway-credential", "challenge",
// "gateway-credential-cancel", the manual gateway's request).
//
// Each element the request holds with text becomes its member; an element
// that is absent or empty leaves it absent. "passwd", "new-password" and
// "secure-id" carry one marker character before the secret, which is not
// part of it.
#include "kov_gateway_answer.h"
#include "kov_login_inputs.h"

class CObjDB;

KovLoginInputs kov_login_inputs_from_request(const CObjDB& request);

// "manual" is "yes" or not.
KovGatewayAnswer kov_gateway_answer_from_request(const CObjDB& request);
