#include "TirnelImpl_portal_login.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tunnel/CControlManager.h"
#include "service/CKovMSService.h"
#include "service/win10/CKovMSServiceWin10.h"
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
    const KovSecretText password = plugin.GetPassword();
    CString agentUser = service.GetAgentUserName();
    if (!user.empty() && !password.empty() && (agentUser.IsEmpty() || agentUser == user.c_str())) {
        KOV_DEBUG("The portal login takes the profile's credentials\n");
        service.SetAgentCredential(user.c_str(), password.c_str());
    }
}

// The cached configuration an earlier connect left for this portal and user
// in the local folder: when there is one, the portal stage may stand in
// with it for a portal that cannot be used. The file is named for the user
// as the stage keeps it: without its domain, URL-encoded.
bool cached_portal_config_exists(CKovMSService& service, const std::string& portal, const std::string& user,
                                 const std::string& folder) {
    const size_t backslash = user.find('\\');
    const std::string plain = backslash == std::string::npos ? user : user.substr(backslash + 1);
    std::vector<char> encoded(3 * plain.size() + 1, '\0');
    if (!plain.empty() && !service.UrlEncode(plain.c_str(), encoded.data(), encoded.size()))
        return false;
    CString name;
    {
        // The file names live in the portal stage, which works under the
        // request lock.
        std::lock_guard lock(service.GetRequestLock());
        service.GetCachedPortalCfgOldNewFileName(portal.c_str(), encoded.data());
        name = service.GetCachedPortalCfgFileName();
    }
    if (name.IsEmpty() || folder.empty())
        return false;
    const std::string path = folder + "/" + name.c_str();
    return service.IsFileExist(path.c_str());
}

}  // namespace

KovLoginInputs kov_plugin_login_inputs(PortalLoginCredential credential, bool verify_portal_certificate,
                                       bool allow_cached_portal) {
    KovLoginInputs inputs;
    // What is empty is not given: the stage then takes its default (no
    // user: single sign-on; no saved password: none kept).
    auto given = [](std::string& text) { return text.empty() ? std::nullopt : std::optional(std::move(text)); };
    inputs.portal = given(credential.portal);
    inputs.path = given(credential.path);
    inputs.savedUser = inputs.user = given(credential.user);
    if (!credential.password.empty())
        inputs.savedPassword = KovSecretText(std::string(credential.password.text));
    inputs.password = std::move(credential.password);
    if (!credential.newPassword.empty())
        inputs.newPassword = std::move(credential.newPassword);
    inputs.allowCachedPortal = allow_cached_portal ? "yes" : "no";
    inputs.portalCertificateVerification = verify_portal_certificate ? "yes" : "no";
    return inputs;
}

namespace {

// One portal login with the plug-in's inputs.
int login_portal_once(bool verify_portal_certificate, const KovSignInResult* sign_in) {
    PortalLoginCredential credential;
    try {
        credential.path = kov_get_local_folder_path();
        KOV_DEBUG("full path is %s\n", credential.path.c_str());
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
        credential.portal = plugin->GetPortal();
        credential.newPassword = plugin->GetNewPassword();
    }
    if (auto* win10 = dynamic_cast<CKovMSServiceWin10*>(service)) {
        // Only the connect's first login: the later ones carry the answers
        // of the prompts.
        if (plugin && verify_portal_certificate)
            adopt_profile_credentials(*plugin, *win10);
        credential.user = win10->GetAgentUserName().c_str();
        credential.password = win10->GetAgentPassword();
    }
    // What the handlers of this login's answers ask: whether it asks for a
    // password change.
    KovPortalLoginRounds::NoteNewPassword(!credential.newPassword.empty());
    const std::string portal = credential.portal;
    const bool allowCached = cached_portal_config_exists(*service, portal, credential.user, credential.path);
    if (allowCached)
        KOV_DEBUG("AllowCachedPortal is true\n");
    else
        KOV_DEBUG("AllowCachedPortal is false\n");
    KovLoginInputs inputs = kov_plugin_login_inputs(std::move(credential), verify_portal_certificate, allowCached);
    if (sign_in)
        kov_sign_in_login_inputs(*sign_in, inputs);

    KOV_DEBUG("-----Start portal %s login\n", portal.c_str());
    int result = service->ProcessServerPortal(0, inputs, 0);
    // A portal that requires a client certificate and left an error ends the
    // platform's connect with that error.
    if (service->m_signIn.ClientCertRequired()) {
        CString error = service->GetLastError();
        if (!error.IsEmpty()) {
            if (TirnelImpl* qvi = g_qvi.load())
                qvi->OnConnectionFinished(false, std::string(error.c_str()));
            return -1;
        }
    }
    return result;
}

}  // namespace

int LoginPortalFromQva(bool verify_portal_certificate, const KovSignInResult* sign_in) {
    CControlManager* manager = g_controlManager;
    auto* win10 = dynamic_cast<CKovMSServiceWin10*>(manager ? kov_running_service(manager) : nullptr);
    if (!win10)
        return login_portal_once(verify_portal_certificate, sign_in);
    KovPortalLoginRounds::Round round;
    round.verifyCertificate = verify_portal_certificate;
    if (sign_in)
        round.signIn = *sign_in;
    return win10->RunPortalLogins(std::move(round), [](const KovPortalLoginRounds::Round& next) {
        return login_portal_once(next.verifyCertificate, next.signIn ? &*next.signIn : nullptr);
    });
}
