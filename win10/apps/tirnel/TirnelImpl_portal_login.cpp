#include "TirnelImpl_portal_login.h"

#include <cerrno>

#include "tunnel/CControlManager.h"
#include "service/CKovMSService.h"
#include "service/win10/CKovMSServiceWin10.h"
#include "CObjDB.h"
#include "TirnelImpl.h"
#include "kov_log.h"
#include "kov_paths.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"
#include "service/kov_running_service.h"

namespace {


// The first login of a connect with no stored password takes the
// profile's credentials (the plug-in's user name and password, which the
// custom configuration filled): the user is not asked for what the profile
// gives.
void adopt_profile_credentials(TirnelImpl& plugin, CKovMSServiceWin10& service) {
    if (!service.GetAgentPassword().empty())
        return;
    std::string user = plugin.GetUserName();
    std::string password = plugin.GetPassword();
    CString agentUser = service.GetAgentUserName();
    if (!user.empty() && !password.empty() && (agentUser.IsEmpty() || agentUser == user.c_str())) {
        KOV_DEBUG("The portal login takes the profile's credentials\n");
        service.SetAgentCredential(user.c_str(), password.c_str());
    }
    kov_wipe_text(password);
}

}  // namespace

std::string kov_build_portal_request(const PortalRequestInputs& in) {
    std::string user = kov_util_xml_escape(in.user.c_str());
    std::string password = kov_util_xml_escape(in.password.c_str());
    std::string text;
    text.reserve(512 + 2 * (user.size() + password.size()) + in.portal.size() + in.path.size() + in.sign_in.size());
    text += "<request><type>portal</type><portal>";
    text += kov_util_xml_escape(in.portal.c_str());
    text += "</portal><user>";
    text += user;
    text += "</user><passwd>#";
    text += password;
    text += "</passwd><path>";
    text += kov_util_xml_escape(in.path.c_str());
    text += "</path><domain></domain><allow-cached-portal>";
    text += in.allow_cached_portal ? "yes" : "no";
    text += "</allow-cached-portal><portal-certificate-verification>";
    text += in.verify_portal_certificate ? "yes" : "no";
    text += "</portal-certificate-verification><saved-user>";
    text += user;
    text += "</saved-user><saved-passwd>";
    text += password;
    text += "</saved-passwd>";
    if (!in.new_password.empty()) {
        std::string new_password = kov_util_xml_escape(in.new_password.c_str());
        text += "<new-password>#";
        text += new_password;
        text += "</new-password>";
        kov_wipe_text(new_password);
    }
    text += in.sign_in;
    text += "</request>";
    kov_wipe_text(password);
    return text;
}

int LoginPortalFromQva(bool verify_portal_certificate, const KovSignInResult* sign_in) {
    PortalRequestInputs inputs;
    try {
        inputs.path = kov_get_local_folder_path();
        KOV_DEBUG("full path is %s\n", inputs.path.c_str());
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot get the local folder, error 0x%X: %s\n", error.code(), error.what());
    }
    CControlManager* manager = g_controlManager;
    if (!manager) {
        KOV_ERROR("g_controlManager assertion failed with error %d!\n", errno);
        return -1;
    }
    CKovMSService* service = kov_running_service(manager);
    if (!service) {
        KOV_ERROR("ms assertion failed with error %d!\n", errno);
        return -1;
    }
    TirnelImpl* plugin = g_qvi.load();
    if (plugin) {
        inputs.portal = plugin->GetPortal();
        inputs.new_password = plugin->GetNewPassword();
    }
    if (auto* win10 = dynamic_cast<CKovMSServiceWin10*>(service)) {
        // Only the connect's first login: the later ones carry the answers
        // of the prompts.
        if (plugin && verify_portal_certificate)
            adopt_profile_credentials(*plugin, *win10);
        inputs.user = win10->GetAgentUserName().c_str();
        inputs.password = win10->GetAgentPassword().c_str();
    }
    inputs.verify_portal_certificate = verify_portal_certificate;
    // No cached configuration is known before the portal stage has run.
    inputs.allow_cached_portal = false;
    KOV_DEBUG("AllowCachedPortal is false\n");

    if (sign_in)
        inputs.sign_in = kov_sign_in_portal_elements(*sign_in);
    std::string request = kov_build_portal_request(inputs);
    kov_wipe_text(inputs.sign_in);
    kov_wipe_text(inputs.password);
    kov_wipe_text(inputs.new_password);

    CObjDB document(service->GetMemStats());
    bool parsed = document.SetDoc(request.c_str());
    kov_wipe_text(request);
    if (!parsed) {
        KOV_ERROR("Message is not valid XML. Message is %.12s\n", "<request><ty");
        return -1;
    }
    KOV_DEBUG("-----Start portal %s login\n", inputs.portal.c_str());
    int result = service->ProcessServerPortal(0, &document, 0);
    // A portal that requires a client certificate and left an error ends the
    // platform's connect with that error.
    if (service->m_bClientCertRequired) {
        CString error = service->GetLastError();
        if (!error.IsEmpty()) {
            if (TirnelImpl* qvi = g_qvi.load())
                qvi->OnConnectionFinished(false, std::string(error.c_str()));
            return -1;
        }
    }
    return result;
}
