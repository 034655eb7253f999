#pragma once
// A gateway or portal challenge and a password change in progress: the
// flags of the challenge, the gateway's token, the new password and the
// gateway's answer to the change. The service derives from
// KovChallengeState, so the members keep their names there.
#include <atomic>

#include "CString.h"
#include "kovplatform/secret_text.h"

struct KovChallengeState {
    // Gateway challenge.
    std::atomic<bool> m_bGatewayChallenge{false};
    std::atomic<bool> m_bPortalChallengeInProgress{false};
    std::atomic<int> m_bPortalChallengePending{0};
    bool m_bTunnelRenameInProgress = false;
    KovSecretText m_strGatewayToken;  // the gateway's CAS sign-in token

    // Password change. The new password of a pending change (secret; under
    // m_csDiscoveryTexts: SetNewPassword, GetNewPassword).
    CString m_strNewPassword;
    bool m_bNewPassword = false;  // a non-empty new password was given
    CString m_strChangePasswordStatus;  // the gateway's answer to the last change
    bool m_bChangingPassword = false;
    bool m_bChangePasswordFailed = false;
    char m_szChangePasswordErrCode[256] = {};
    char m_szChangePasswordErrMsg[768] = {};

    void SetChangingPassword(bool changing) { m_bChangingPassword = changing; }
    bool IsChangingPassword() const { return m_bChangingPassword; }
};
