// The user's portal credential in the credential vault, under the plug-in's
// one resource name. At most one item is meant to exist there.
#include "TirnelImpl.h"

#include "kov_log.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/platform_notices.h"

using kovplatform::CredentialVault;
using kovplatform::PasswordCredential;
using kovplatform::PlatformError;

bool TirnelImpl::SaveCredential(const std::string& user_name, const std::string& password) {
    // The new item takes the place of what was saved in one write: a save
    // that fails (no user name, a vault that cannot be written) leaves the
    // saved credential as it was.
    try {
        CredentialVault vault;
        vault.replace_resource(PasswordCredential(m_vaultResourceName, user_name, password));
        std::lock_guard guard(m_textLock);
        m_strSavedCredentialLoss.clear();
        return true;
    } catch (const PlatformError& error) {
        KOV_DEBUG("Exception in SaveCredential, error 0x%x: %s.\n", error.code(), error.what());
        // The user learns that the password given will be asked for again.
        kovplatform::platform_notice(std::string("the password given is not saved: ") + error.what());
        return false;
    }
}

std::optional<PasswordCredential> TirnelImpl::GetCredential() {
    std::string loss;
    std::optional<PasswordCredential> credential;
    try {
        CredentialVault vault;
        std::vector<PasswordCredential> items = vault.find_all_by_resource(m_vaultResourceName);
        if (items.size() == 1)
            credential = vault.retrieve(items[0].resource, items[0].user_name);
        else
            KOV_DEBUG("There are more than one set of credential.\n");
    } catch (const PlatformError& error) {
        KOV_DEBUG("Exception in GetCredential, error 0x%x: %s.\n", error.code(), error.what());
        // Nothing saved is no loss; a vault that cannot be read is.
        if (error.code() != kovplatform::kErrorNotFound)
            loss = error.what();
    }
    std::lock_guard guard(m_textLock);
    m_strSavedCredentialLoss = loss;
    return credential;
}

std::string TirnelImpl::SavedCredentialLoss() {
    std::lock_guard guard(m_textLock);
    return m_strSavedCredentialLoss;
}

void TirnelImpl::ClearCredential() {
    try {
        CredentialVault vault;
        for (const PasswordCredential& item : vault.find_all_by_resource(m_vaultResourceName))
            vault.remove(item);
    } catch (const PlatformError& error) {
        KOV_DEBUG("Exception in ClearCredential, error 0x%x: %s.\n", error.code(), error.what());
    }
}

bool TirnelImpl::GetCredential(CString& user, CString& password) {
    std::optional<PasswordCredential> credential = GetCredential();
    if (!credential)
        return false;
    user = credential->user_name.c_str();
    password = credential->password.c_str();
    return !credential->user_name.empty() && !credential->password.empty();
}
