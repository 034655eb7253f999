#pragma once
// The pre-login form, the same for the portal and the gateway: what the
// client tells before it knows how to authenticate.
#include <string>

#include "kov_form_fields.h"

// The client OS the forms name when the control manager names none.
inline constexpr char kKovDefaultClientOs[] = "WindowsUWP";

struct KovPreloginForm {
    std::string hostId;
    std::string clientOs;  // empty: "WindowsUWP"
    std::string osVersion;
    std::string defaultBrowser;
    bool prelogon = false;
};
KovFormFields kov_prelogin_fields(const KovPreloginForm& form);
