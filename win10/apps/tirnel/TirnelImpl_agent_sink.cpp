// What the service's agent-side handlers ask of the plug-in object: its
// prompts, its vault and its credential texts, in the service's text types.
#include "TirnelImpl.h"
#include "TirnelImpl_portal_login.h"
#include "TirnelImpl_replies.h"
#include "kov_agent_state.h"
#include "kov_log.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"

namespace {

// Turns a null C string into an empty one, because building a std::string from a null pointer is
// undefined. The prompts and setters below therefore cannot tell null from "".
std::string text(const char* value) {
    return std::string(value ? value : "");
}

CString secret_to_cstring(const KovSecretText& secret) {
    return CString(secret.c_str());
}

}  // namespace

void TirnelImpl::EndConnection(const char* reason) {
    std::shared_ptr<VpnChannel> channel;
    {
        // Only the pointer is copied under the lock. The shared_ptr keeps the channel alive even
        // if Connect puts another one in m_channel meanwhile, and m_textLock is not held during
        // the channel call.
        std::lock_guard guard(m_textLock);
        channel = m_channel;
    }
    KOV_ERROR("The connection ends: %s\n", reason ? reason : "");
    // Without a channel there is nothing to terminate, so the reason ends up in the log alone.
    if (!channel)
        return;
    // A PlatformError stops here and is logged, so a channel that refuses to terminate does not
    // throw into the agent's handler.
    try {
        channel->terminate_connection(reason ? reason : "");
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot terminate the connection, error 0x%X: %s.\n", error.code(), error.what());
    }
}

// Unlike EndConnection, this only leaves an error text on the channel and does not terminate it. A
// null gateway is logged as an empty name.
void TirnelImpl::LogoutUnconfirmed(const char* gateway) {
    std::shared_ptr<VpnChannel> channel = GetChannel();
    KOV_INFO("Gateway %s did not confirm the logout; the user is told.\n", gateway ? gateway : "");
    if (!channel)
        return;
    try {
        channel->set_error_message("the gateway did not confirm the logout");
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot set the channel's error message, error 0x%X: %s.\n", error.code(), error.what());
    }
}

std::shared_ptr<kovplatform::Event> TirnelImpl::StopEvent() {
    // Set by the agent's stop; read by the start that the stop waits for.
    return killServiceEvent;
}

int TirnelImpl::SendResponseToQva(const char* reply) {
    // The leading :: selects the free function. Without it the member would call itself without
    // end.
    return ::SendResponseToQva(reply);
}

int TirnelImpl::LoginPortalFromAgent(bool verify_portal_certificate) {
    return LoginPortalFromQva(verify_portal_certificate);
}

bool TirnelImpl::IgnoreServerCertErrorPrompt(const char* server, uint32_t error_flags) {
    return VpnIgnoreServerCertErrorPrompt(text(server), error_flags);
}

bool TirnelImpl::CollectPortalCredentialPrompt(const char* message, const char* user_name, const char* note) {
    return VpnCollectPortalCredentialPrompt(text(message), text(user_name), text(note));
}

bool TirnelImpl::CollectGatewayCredentialPrompt(const char* gateway, const char* message, const char* user_name) {
    return VpnCollectGatewayCredentialPrompt(text(gateway), text(message), text(user_name));
}

CString TirnelImpl::CollectServerChallengePrompt(const char* message) {
    return secret_to_cstring(KovSecretText(VpnCollectServerChallengePrompt(text(message))));
}

bool TirnelImpl::CollectPasswordChange(const char* user_name, const char* note, const char* headline) {
    return VpnCollectPasswordChange(text(user_name), text(note), text(headline));
}

bool TirnelImpl::DisplayPasswordChangeError(const char* message, const char* detail) {
    return VpnDisplayPasswordChangeError(text(message), text(detail));
}

CString TirnelImpl::PasswordChangeErrorMessage(const char* code) {
    // The temporary std::string lives until the end of the full expression, so its c_str() stays
    // valid while the CString is built. LocalizedString and GetPluginUserName rely on the same
    // rule.
    return CString(GetPasswordChangeErrorMessage(text(code)).c_str());
}

CString TirnelImpl::LocalizedString(const char* key) {
    return CString(LoadLocalizationString(text(key)).c_str());
}

bool TirnelImpl::SaveAgentCredential(const char* user, const char* password) {
    // The copy has a name, rather than being a temporary in the call, so that its bytes can be
    // overwritten afterwards.
    std::string secret = text(password);
    bool saved = SaveCredential(text(user), secret);
    // The wipe must come after SaveCredential has read the text and before the string frees its
    // buffer, hence the result kept in saved. It covers this copy only; the caller's password
    // buffer is left untouched.
    kov_wipe_bytes(secret.data(), secret.size());
    return saved;
}

CString TirnelImpl::GetPluginUserName() {
    return CString(GetUserName().c_str());
}

CString TirnelImpl::GetPluginPassword() {
    return secret_to_cstring(GetPassword());
}

CString TirnelImpl::GetPluginNewPassword() {
    return secret_to_cstring(GetNewPassword());
}

// A null password is stored as an empty text, the same as passing "".
void TirnelImpl::SetPluginNewPassword(const char* password) {
    SetNewPassword(text(password));
}

void TirnelImpl::SetPluginPassword(const char* password) {
    SetPassword(text(password));
}
