#pragma once
// The user's credentials as the client keeps them between the agent's
// requests and the portal's and gateways' logins: the password slots (the
// user's, the saved, the temporarily saved gateway and the single sign-on
// one) with the cipher they are kept under, the saved user names, the
// passphrases of the client certificate files, the gateway's answer to a
// prompt, a challenge in progress with its input string, the portal's
// cookie for the gateways, and a password change with its outcome.
//
// The slots hold enciphered text only; the clear text a caller takes is a
// secret it wipes. The texts that the agent's thread and a login read at
// once (the gateway's answer, the challenge input, the new password and the
// change's status, the certificate passphrase slot) are kept under the
// store's own lock, which is taken alone and never held across a call out.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CString.h"
#include "kov_user_identity.h"
#include "kovplatform/secret_text.h"

class CTranslate;

// One credential the store holds for the gateways: the user and domain
// (raw and encoded) and the enciphered password slot. The texts point into
// the store and stay valid while it lives.
struct KovGatewayCredentialSource {
    const char* userRaw = nullptr;
    const char* domainRaw = nullptr;
    const char* user = nullptr;
    const char* domain = nullptr;
    const std::vector<unsigned char>* passwordSlot = nullptr;
};

class KovCredentialStore {
public:
    // Keys the password and cookie ciphers with the program's passphrase.
    KovCredentialStore();
    ~KovCredentialStore();
    KovCredentialStore(const KovCredentialStore&) = delete;
    KovCredentialStore& operator=(const KovCredentialStore&) = delete;

    // A cookie counts as empty when it is null, "" or "empty".
    static bool IsAuthCookieEmpty(const char* cookie);
    // A SAML pre-login cookie of length bytes, URL-encoded as a login form
    // carries it (a secret); empty for none.
    static CString EncodePreloginCookie(const char* cookie, int length);

    // ---- the cipher -------------------------------------------------------------
    // Enciphers a secret (with its NUL) into buffer; *length is the room on
    // entry and the ciphertext's length on success. 1, else 0; an empty
    // secret gives 1 and length 0.
    int Encipher(const char* secret, unsigned char* buffer, int* length) const;
    // Deciphers into buffer of size bytes: 1, else 0 with buffer emptied.
    int Decipher(char* buffer, int size, const unsigned char* cipher, int cipherLength) const;
    // The cipher of the passwords (also of the saved user name the agent
    // keeps), and the cipher of the cookie files.
    CTranslate& PasswordCipher() const { return *passwordCipher_; }
    CTranslate& CookieCipher() const { return *cookieCipher_; }

    // ---- the password slots (URL-encoded passwords) ------------------------------
    // Each enciphers into its slot ("" empties it): 1, else 0.
    int SetPassword(const char* password);
    int SetSavedPassword(const char* password);
    int SetSsoPassword(const char* password);
    // The clear text of a slot (empty when none); a secret.
    std::string GetPasswordText() const;
    // The current password deciphered for a login into out (a secret): an
    // empty slot gives "" and true; a failed decipher is logged and gives
    // false with out empty.
    bool GetPassword(std::string& out) const;
    // The saved password deciphered into out (a secret): an empty slot or a
    // failed decipher is logged and gives false with out empty.
    bool GetSavedPassword(std::string& out) const;
    std::string GetSavedPasswordText() const;
    std::string GetTempSavedGatewayPasswordText() const;
    // The gateway's answer becomes the temporarily saved gateway password
    // (an empty answer empties it), with the user and domain given.
    void KeepTempSavedGatewayCredential(const char* userRaw, const char* user, const char* domainRaw,
                                        const char* domain);
    // Forgets the temporarily saved gateway credential, its slot wiped.
    void ResetTempSavedGatewayCredential();
    // The saved and the temporarily saved gateway credential.
    KovGatewayCredentialSource SavedCredential() const;
    KovGatewayCredentialSource TempSavedCredential() const;

    // ---- the gateway's answer ------------------------------------------------------
    // The password or challenge answer the agent gave last (URL-encoded).
    void SetGatewayPassword(std::string&& encoded);
    KovSecretText GetGatewayPassword() const;
    bool HasGatewayPassword() const;
    // Takes it (emptied here); TakeGatewayChallengeAnswer keeps at most 767
    // characters, as a login form field carries them.
    KovSecretText TakeGatewayPassword();
    std::string TakeGatewayChallengeAnswer();

    // ---- the client certificate passphrases -------------------------------------------
    // The passphrase of "cc.pfx" in the password cipher; Get deciphers it
    // (a secret), false when none is kept.
    void SetClientCertPassphrase(const char* passphrase);
    bool GetClientCertPassphrase(std::string& out) const;
    // Enciphers the passphrase of the configuration's client certificate
    // (the log service's when lmx) into its slot; the slot is emptied when
    // that fails.
    void KeepCertPassphrase(bool lmx, const char* plain);

    // ---- a challenge in progress ----------------------------------------------------
    // The challenge's input string, raw and URL-encoded; a login sends the
    // encoded one.
    void SetChallengeInput(const CString& raw, const CString& encoded);
    void ClearChallengeInput();
    CString ChallengeInputEncoded() const;

    // ---- the password change ----------------------------------------------------------
    // A password change is pending from the moment the agent gives a new
    // password (with the portal's request or its answer to a gateway's
    // prompt) until the login that carries it has ended and told the agent
    // (EndPasswordChange). The logins send the new password and the private
    // header's check reads a refusal only while one is pending.
    // SetNewPassword keeps the new password (a secret); a non-empty one
    // starts a change (and forgets how an earlier one ended), an empty one
    // forgets any. Get copies at most 767
    // characters into buffer (768 bytes) and returns it.
    void SetNewPassword(const char* password);
    char* GetNewPassword(char* buffer) const;
    KovSecretText GetNewPasswordText() const;
    bool IsChangingPassword() const { return changingPassword_.load(); }
    // The login that carried the change has ended, changed or refused: the
    // change is no longer pending and its new password is wiped.
    void EndPasswordChange();
    // The gateway's answer to the change. Only the exact success answer
    // makes the new password the user's and the saved one; the new password
    // is wiped in every case.
    void SetChangePasswordStatus(const char* status);
    CString GetChangePasswordStatus() const;
    // Marks the change failed and keeps its code and message (the message at
    // most messageMax characters); null texts keep the last ones.
    void RecordChangePasswordFailure(const char* code, const char* message, size_t messageMax);
    // A refused change as a private header reported it: the code (at most
    // 255 characters) and the message (at most 767).
    struct PasswordChangeFailure {
        bool failed = false;
        std::string code;
        std::string message;
    };
    PasswordChangeFailure ChangePasswordFailure() const;
    // Hands the refused change to the reply that tells the agent, and
    // forgets it: the flag is cleared and both texts are wiped. failed is
    // false when no change was refused since the last reply.
    PasswordChangeFailure TakeChangePasswordFailure();

    // ---- the slots the logins read (sizes: login user name 1280, domain 256) ------------
    std::vector<unsigned char> m_passwordSlot;  // enciphered; empty = none
    std::vector<unsigned char> m_savedPasswordSlot;
    std::vector<unsigned char> m_tempSavedGatewayPasswordSlot;
    std::vector<unsigned char> m_ssoPasswordSlot;
    char m_savedUserNameRaw[KOV_USER_NAME_RAW_SIZE] = {};
    char m_savedUserName[KOV_USER_NAME_ENCODED_SIZE] = {};
    char m_savedDomainRaw[256] = {};
    char m_savedDomain[KOV_DOMAIN_SIZE] = {};
    char m_tempSavedUserNameRaw[KOV_USER_NAME_RAW_SIZE] = {};
    char m_tempSavedUserName[KOV_USER_NAME_ENCODED_SIZE] = {};
    char m_tempSavedDomainRaw[256] = {};
    char m_tempSavedDomain[KOV_DOMAIN_SIZE] = {};

    // The configuration's client certificate passphrases (kov_set_password).
    unsigned char m_clientCertPassphrase[256] = {};
    uint32_t m_nClientCertPassphraseLen = 0;
    unsigned char m_lmxCertPassphrase[256] = {};
    uint32_t m_nLmxCertPassphraseLen = 0;

    // The portal's cookie for the gateways' logins (URL-encoded).
    KovSecretText m_strGatewayUserAuthCookie;

    // A gateway or portal challenge: its flags and the gateway's sign-in
    // token. The rename flag is set by the challenge's handler while the
    // troubleshooting record reads it.
    std::atomic<bool> m_bGatewayChallenge{false};
    std::atomic<bool> m_bPortalChallengeInProgress{false};
    std::atomic<int> m_bPortalChallengePending{0};
    std::atomic<bool> m_bTunnelRenameInProgress{false};
    KovSecretText m_strGatewayToken;

    // How the user's credential stands: single sign-on is in use, a gateway
    // said the password expired or has an invalid format, the user answers
    // a manual gateway's challenge, the gateway user stays for the next
    // challenge round (once).
    std::atomic<bool> m_bUseSso{false};
    std::atomic<bool> m_bUserCredentialInvalid{false};
    std::atomic<bool> m_bManualGatewayChallenge{false};
    std::atomic<bool> m_bKeepGatewayUserForChallenge{false};
    bool IsUsingSso() const { return m_bUseSso.load(); }
    bool IsManualGatewayChallenge() const { return m_bManualGatewayChallenge.load(); }
    bool TakeKeepGatewayUserForChallenge() { return m_bKeepGatewayUserForChallenge.exchange(false); }
    // The portal's private header said its password expired; a new portal
    // login forgets it. The user_credential reply reports the portal's
    // expiry, the invalid-gateway-credential reply the gateway's, which each
    // gateway login attempt forgets. (That the password was empty is the
    // sign-in prompts' fact, which the replies read.)
    bool PortalPasswordExpired() const { return portalPasswordExpired_.load(); }
    bool GatewayPasswordExpired() const { return gatewayPasswordExpired_.load(); }
    void NoteGatewayPasswordExpired() { gatewayPasswordExpired_ = true; }
    void ForgetGatewayPasswordExpired() { gatewayPasswordExpired_ = false; }
    void NotePortalPasswordExpired() { portalPasswordExpired_ = true; }
    // The change failure that the portal's refusal of a login named while
    // no change was pending, and that said no expiry: the reason the portal
    // gave for refusing that login, which the connect's ending names. Its
    // code is kept to at most 255 characters, its message to messageMax.
    void NotePortalLoginRefusal(const std::string& code, const std::string& message, size_t messageMax);
    // failed is false when the portal's last refusal named no such failure.
    PasswordChangeFailure PortalLoginRefusal() const;
    // A new portal login forgets the expiry and the refusal's reason.
    void ForgetPortalPasswordState();

    // The passcode that allows the agent's disable (from the configuration's
    // agent-ui), kept as its digest; a request's passcode matches it or not.
    void SetDisablePasscode(const char* passcode);
    bool DisablePasscodeMatches(const char* passcode) const;

private:
    bool DecipherSlot(const std::vector<unsigned char>& slot, std::string& out) const;

    std::unique_ptr<CTranslate> passwordCipher_;
    std::unique_ptr<CTranslate> cookieCipher_;

    mutable std::mutex lock_;  // the texts below
    KovSecretText gatewayPassword_;
    std::vector<unsigned char> clientCertPassphraseSlot_;
    CString inputRaw_;
    CString inputEncoded_;
    KovSecretText newPassword_;
    CString changePasswordStatus_;
    bool changePasswordFailed_ = false;
    char changePasswordErrCode_[256] = {};
    char changePasswordErrMsg_[768] = {};
    PasswordChangeFailure portalLoginRefusal_;
    std::atomic<bool> changingPassword_{false};
    std::atomic<bool> portalPasswordExpired_{false};
    std::atomic<bool> gatewayPasswordExpired_{false};
    unsigned char disablePasscodeDigest_[16] = {};
};
