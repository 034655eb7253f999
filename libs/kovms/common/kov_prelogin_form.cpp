/*
 * Builds the name and value pairs of a pre-login request, running the host, OS and browser texts
 * through kov_form_encode_once while fixed values go in as they are.
 */
#include "kov_prelogin_form.h"

KovFormFields kov_prelogin_fields(const KovPreloginForm& form) {
    KovFormFields fields = {
        {"tmp", "tmp"},
        {"clientVer", "4100"},
        {"host-id", kov_form_encode_once(form.hostId)},
        {"clientos", kov_form_encode_once(form.clientOs.empty() ? kKovDefaultClientOs : form.clientOs)},
        {"os-version", kov_form_encode_once(form.osVersion)},
        {"ipv6-support", "yes"},
        {"default-browser", kov_form_encode_once(form.defaultBrowser)},
        {"cas-support", "yes"},
    };
    // Without pre-logon the field is absent, not sent as "no".
    if (form.prelogon)
        fields.emplace_back("prelogon", "yes");
    return fields;
}
