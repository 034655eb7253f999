#pragma once
// The connect an agent's "portal" or "user_credential" request asks for:
// the command channel's listener reads it here, into the same inputs the
// plug-in hands the portal stage directly.
#include "kov_login_inputs.h"

class CObjDB;

// Each element the request holds with text becomes its input; an element
// that is absent or empty leaves the input absent. "passwd" and
// "new-password" carry one marker character before the password, which is
// not part of it.
KovLoginInputs kov_login_inputs_from_request(const CObjDB& request);
