// Feeds arbitrary bytes to the parsers of the single sign-on request (a
// saml-pre-login reply's "saml-request"), a PAC script's answer and a
// proxy bypass list.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CObjDB.h"
#include "portal/kov_proxy_settings.h"
#include "service/kov_sign_in.h"
#include "kov_util.h"
#include "kovplatform/pac_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    kovplatform::pac_first_choice(text);
    kov_proxy_bypass_to_no_proxy(text);
    kov_proxy_bypassed(text, "gw.corp.test");
    for (const char* method : {"REDIRECT", "POST"}) {
        const std::string reply = std::string("<response><type>saml-pre-login</type><saml-auth-method>") + method +
                                  "</saml-auth-method><saml-request>" + kov_util_xml_escape(text.c_str()) +
                                  "</saml-request></response>";
        CObjDB document(nullptr);
        if (!document.SetDoc(reply.c_str()))
            continue;
        KovSignInAsk ask;
        std::string why;
        kov_sign_in_ask_from_reply(document.GetRootNode(), ask, why);
    }
    return 0;
}
