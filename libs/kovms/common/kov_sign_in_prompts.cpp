// The sign-in prompts' texts, under the object's lock.
#include "kov_sign_in_prompts.h"

#include "kov_log.h"
#include "kov_text.h"
#include "kov_util.h"

CString KovSignInPrompts::PortalCertificateUser() const {
    std::lock_guard lock(textLock_);
    // The returned text is built before the guard releases the lock, so a setter on another thread
    // cannot change it halfway.
    return portalUser_;
}

void KovSignInPrompts::SetPortalCertificateUser(const char* user) {
    std::lock_guard lock(textLock_);
    portalUser_ = text_or_empty(user);
    // The flag goes up even for a null user, which is stored as an empty text; only
    // ClearPortalAutosubmit takes it down again.
    portalAutosubmit_ = true;
}

CString KovSignInPrompts::PromptGateway() const {
    std::lock_guard lock(textLock_);
    return promptGateway_;
}

void KovSignInPrompts::SetPromptGateway(const char* gateway) {
    std::lock_guard lock(textLock_);
    promptGateway_ = text_or_empty(gateway);
}

CString KovSignInPrompts::GatewayCertificateUser() const {
    std::lock_guard lock(textLock_);
    return gatewayUser_;
}

void KovSignInPrompts::SetGatewayCertificateUser(bool used, const char* user) {
    // At most 255 characters, as the gateway's own text holds it.
    char bounded[256] = {};
    // A null user leaves the buffer empty, which clears the stored name below.
    if (user)
        kov_strlcpy(bounded, user, sizeof bounded);
    {
        // The lock covers just the two assignments; the log line afterwards uses the local copy.
        std::lock_guard lock(textLock_);
        gatewayUser_ = bounded;
        // Both are needed: used with a null user still gives false.
        gatewayAutosubmit_ = user && used;
    }
    KOV_DEBUG("Set to service bUseCCUserGateway %d and ccUserNameGateway %s\n", user && used ? 1 : 0, bounded);
}

CString KovSignInPrompts::ChallengeMessage() const {
    std::lock_guard lock(textLock_);
    return challengeMessage_;
}

void KovSignInPrompts::SetChallengeMessage(const char* message) {
    std::lock_guard lock(textLock_);
    challengeMessage_ = text_or_empty(message);
}
