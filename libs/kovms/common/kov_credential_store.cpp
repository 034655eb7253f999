// The user's credentials: the enciphered password slots and their cipher,
// the gateway's answer, the certificate passphrases, the challenge input and
// the password change.
#include "kov_credential_store.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "CTranslate.h"
#include "kov_log.h"
#include "kov_md5.h"
#include "kov_password.h"
#include "kov_util.h"

namespace {

// The least working room for an enciphered or deciphered password; longer ones get a buffer of
// their own size.
constexpr size_t kSlotRoom = 768;
// Longest text in characters, without the NUL, for a challenge answer, a new password read into a
// buffer and a change status.
constexpr size_t kPasswordTextMax = 767;
// The gateway's answer to a password change that worked.
constexpr char kPasswordChangeSuccess[] = "successful";


// Enciphers the text (with its NUL) into the slot; false on failure (the
// slot is then empty). The slot grows as the text needs.
bool encipher_into(CTranslate& cipher, const char* text, std::vector<unsigned char>& slot) {
    // Wiping first means a failed encipherment leaves no password behind, instead of the former
    // one.
    kov_wipe_text(slot);
    // The NUL is enciphered too, because Decipher accepts a result only when its last byte is a
    // NUL.
    const int length = static_cast<int>(std::strlen(text)) + 1;
    std::vector<unsigned char> out(
        std::max<size_t>(kSlotRoom, static_cast<size_t>(kov_translate_cipher_length(length)) + 1), 0);
    int room = static_cast<int>(out.size());
    if (cipher.enc_safe(reinterpret_cast<const unsigned char*>(text), length, out.data(), &room) != 0)
        return false;
    // enc_safe takes the capacity in room and leaves the used length there. Cutting to it makes
    // the slot's size the exact cipher length, which deciphering passes on.
    out.resize(static_cast<size_t>(room));
    slot.swap(out);
    return true;
}

// Gives an empty string both for an empty slot and for one that cannot be deciphered. Callers that
// must tell a failure apart use DecipherSlot or GetPassword.
std::string decipher(CTranslate& cipher, const std::vector<unsigned char>& slot) {
    if (slot.empty())
        return std::string();
    std::string plain(slot.size() + 1, '\0');
    int room = static_cast<int>(plain.size());
    if (cipher.dec_safe(slot.data(), static_cast<int>(slot.size()), reinterpret_cast<unsigned char*>(plain.data()),
                        &room) != 0) {
        kov_wipe_text(plain);
        return std::string();
    }
    // Drops the enciphered NUL and the unused rest of the buffer, so that size() is the length of
    // the password.
    plain.resize(std::strlen(plain.c_str()));
    return plain;
}

// The log lines of one slot's setter.
struct SlotTexts {
    const char* invalid;  // null password
    const char* empty;    // "" empties the slot
    const char* failed;   // the cipher failed
};

constexpr SlotTexts kPasswordTexts = {"SetPassword(): invalid parameter.\n", "Password is empty.\n",
                                      "SetPassword: Failed to encrypt password\n"};
constexpr SlotTexts kSavedPasswordTexts = {"SetSavedPassword(): invalid parameter.\n", "Saved password is empty.\n",
                                           "SetSavedPassword: Failed to encrypt saved password\n"};
constexpr SlotTexts kSsoPasswordTexts = {"SetSsoPassword(): invalid parameter.\n", "SSO password is empty\n",
                                         "SetSsoPassword: Failed to encrypt saved password\n"};

// One slot's setter: "" empties the slot; 1, else 0 with the failure logged.
int set_slot(CTranslate& cipher, const char* password, std::vector<unsigned char>& slot, const SlotTexts& texts) {
    // Null leaves the slot as it was, while a cipher failure empties it. Both return 0, so the
    // result alone does not tell whether the former password is still there.
    if (!password) {
        KOV_ERROR("%s", texts.invalid);
        return 0;
    }
    if (!password[0]) {
        kov_wipe_text(slot);
        KOV_DEBUG("%s", texts.empty);
        return 1;
    }
    if (!encipher_into(cipher, password, slot)) {
        KOV_ERROR("%s", texts.failed);
        return 0;
    }
    return 1;
}

KovGatewayCredentialSource source_of(const std::vector<unsigned char>& slot, const char* userRaw,
                                     const char* domainRaw, const char* user, const char* domain) {
    KovGatewayCredentialSource source;
    // The source points at the slot instead of copying it, so it must not outlive the store, and
    // it sees later changes to the slot.
    source.passwordSlot = &slot;
    source.userRaw = userRaw;
    source.domainRaw = domainRaw;
    source.user = user;
    source.domain = domain;
    return source;
}

}  // namespace

KovCredentialStore::KovCredentialStore()
    : passwordCipher_(std::make_unique<CTranslate>()), cookieCipher_(std::make_unique<CTranslate>()) {}

KovCredentialStore::~KovCredentialStore() {
    // Freeing a vector does not clear its memory, so each slot is wiped before the members go. A
    // newly added slot has to join this list.
    for (auto* slot : {&m_passwordSlot, &m_savedPasswordSlot, &m_tempSavedGatewayPasswordSlot, &m_ssoPasswordSlot,
                       &clientCertPassphraseSlot_})
        kov_wipe_text(*slot);
    kov_wipe_bytes(m_clientCertPassphrase, sizeof m_clientCertPassphrase);
    kov_wipe_bytes(m_lmxCertPassphrase, sizeof m_lmxCertPassphrase);
}

bool KovCredentialStore::IsAuthCookieEmpty(const char* cookie) {
    // The literal text "empty" counts as no cookie, just as null and "" do.
    return !cookie || !cookie[0] || std::strcmp(cookie, "empty") == 0;
}

CString KovCredentialStore::EncodePreloginCookie(const char* cookie, int length) {
    if (!cookie || length <= 0)
        return CString();
    // Copying exactly length bytes means the cookie needs no NUL at its end.
    KovSecretText plain(std::string(cookie, static_cast<size_t>(length)));
    KovSecretText encoded;
    // Running out of memory yields an empty cookie instead of an exception that would end the
    // caller's work.
    try {
        encoded = kov_url_encoded(plain.c_str());
    } catch (const std::bad_alloc&) {
        KOV_ERROR("failed to allocate memory for gateway prelogin cookie, return empty\n");
        return CString();
    }
    return CString(encoded.c_str());
}

// On entry *length is the buffer's capacity, on success the number of cipher bytes. An empty
// secret succeeds with a length of 0.
int KovCredentialStore::Encipher(const char* secret, unsigned char* buffer, int* length) const {
    if (!secret || !buffer || !length || *length < 0) {
        KOV_ERROR("%s", kPasswordTexts.invalid);
        return 0;
    }
    // The whole stated capacity is cleared, so *length must not be larger than the buffer really
    // is.
    std::memset(buffer, 0, static_cast<size_t>(*length));
    if (!secret[0]) {
        *length = 0;
        KOV_DUMP("%s", kPasswordTexts.empty);
        return 1;
    }
    if (passwordCipher_->enc_safe(reinterpret_cast<const unsigned char*>(secret),
                                  static_cast<int>(std::strlen(secret)) + 1, buffer, length) != 0) {
        KOV_ERROR("%s", kPasswordTexts.failed);
        return 0;
    }
    return 1;
}

int KovCredentialStore::Decipher(char* buffer, int size, const unsigned char* cipher, int cipherLength) const {
    if (!buffer || size <= 0 || !cipher || cipherLength <= 0) {
        KOV_ERROR("GetPassword(): invalid parameter.\n");
        // The buffer becomes an empty text, so a caller that ignores the result does not read old
        // bytes.
        if (buffer && size > 0)
            buffer[0] = '\0';
        return 0;
    }
    int length = size;
    // The enciphering side includes the NUL, so "abc" must come back as 4 bytes with buffer[3]
    // zero. Anything else counts as a failure. The range tests stand before the index, which would
    // otherwise reach outside the buffer.
    if (passwordCipher_->dec_safe(cipher, cipherLength, reinterpret_cast<unsigned char*>(buffer), &length) != 0 ||
        length <= 0 || length > size || buffer[length - 1] != '\0') {
        kov_wipe_bytes(buffer, static_cast<size_t>(size));
        // The wipe leaves random bytes, so the buffer is zeroed afterwards to read as an empty
        // text.
        std::memset(buffer, 0, static_cast<size_t>(size));
        KOV_DEBUG("Failed to decrypt data\n");
        return 0;
    }
    return 1;
}

int KovCredentialStore::SetPassword(const char* password) {
    return set_slot(*passwordCipher_, password, m_passwordSlot, kPasswordTexts);
}

int KovCredentialStore::SetSavedPassword(const char* password) {
    return set_slot(*passwordCipher_, password, m_savedPasswordSlot, kSavedPasswordTexts);
}

int KovCredentialStore::SetSsoPassword(const char* password) {
    return set_slot(*passwordCipher_, password, m_ssoPasswordSlot, kSsoPasswordTexts);
}

std::string KovCredentialStore::GetPasswordText() const { return decipher(*passwordCipher_, m_passwordSlot); }

// An empty slot is a failure here, because Decipher refuses a cipher length of 0. The out text is
// wiped before anything can fail, so false always comes with an empty text.
bool KovCredentialStore::DecipherSlot(const std::vector<unsigned char>& slot, std::string& out) const {
    kov_wipe_text(out);
    // One byte more than the cipher, but at least 768: a slot of 900 bytes gets 901, one of 100
    // gets 768.
    std::string plain(std::max(kSlotRoom, slot.size() + 1), '\0');
    if (!Decipher(plain.data(), static_cast<int>(plain.size()), slot.data(), static_cast<int>(slot.size()))) {
        kov_wipe_text(plain);
        return false;
    }
    plain.resize(std::strlen(plain.c_str()));
    out.swap(plain);
    kov_wipe_text(plain);
    return true;
}

// True with an empty text means that no password is set; false means that one is set but cannot be
// deciphered.
bool KovCredentialStore::GetPassword(std::string& out) const {
    if (m_passwordSlot.empty()) {
        kov_wipe_text(out);
        return true;
    }
    return DecipherSlot(m_passwordSlot, out);
}

// Unlike GetPassword, this returns false for a slot that was never filled as well as for an
// unreadable one.
bool KovCredentialStore::GetSavedPassword(std::string& out) const { return DecipherSlot(m_savedPasswordSlot, out); }

std::string KovCredentialStore::GetSavedPasswordText() const {
    return decipher(*passwordCipher_, m_savedPasswordSlot);
}

std::string KovCredentialStore::GetTempSavedGatewayPasswordText() const {
    return decipher(*passwordCipher_, m_tempSavedGatewayPasswordSlot);
}

// Saves the gateway's current answer together with the names it was given for. The names are kept
// even when there is no answer or the cipher fails; the slot is then empty.
void KovCredentialStore::KeepTempSavedGatewayCredential(const char* userRaw, const char* user, const char* domainRaw,
                                                        const char* domain) {
    KovSecretText answer = GetGatewayPassword();
    if (!answer.empty()) {
        if (!encipher_into(*passwordCipher_, answer.c_str(), m_tempSavedGatewayPasswordSlot))
            KOV_ERROR("Failed to encrypt temp saved gateway password\n");
    } else {
        KOV_DEBUG("No temp saved gateway passwd\n");
        kov_wipe_text(m_tempSavedGatewayPasswordSlot);
    }
    kov_strlcpy(m_tempSavedUserNameRaw, userRaw, sizeof m_tempSavedUserNameRaw);
    kov_strlcpy(m_tempSavedUserName, user, sizeof m_tempSavedUserName);
    kov_strlcpy(m_tempSavedDomainRaw, domainRaw, sizeof m_tempSavedDomainRaw);
    kov_strlcpy(m_tempSavedDomain, domain, sizeof m_tempSavedDomain);
}

// Password and names are cleared together, so that no name stays behind to be paired with a later
// password.
void KovCredentialStore::ResetTempSavedGatewayCredential() {
    KOV_DEBUG("Reset temprorarily saved gateway user.\n");
    kov_wipe_text(m_tempSavedGatewayPasswordSlot);
    std::memset(m_tempSavedUserNameRaw, 0, sizeof m_tempSavedUserNameRaw);
    std::memset(m_tempSavedUserName, 0, sizeof m_tempSavedUserName);
    std::memset(m_tempSavedDomainRaw, 0, sizeof m_tempSavedDomainRaw);
    std::memset(m_tempSavedDomain, 0, sizeof m_tempSavedDomain);
}

KovGatewayCredentialSource KovCredentialStore::SavedCredential() const {
    return source_of(m_savedPasswordSlot, m_savedUserNameRaw, m_savedDomainRaw, m_savedUserName, m_savedDomain);
}

KovGatewayCredentialSource KovCredentialStore::TempSavedCredential() const {
    return source_of(m_tempSavedGatewayPasswordSlot, m_tempSavedUserNameRaw, m_tempSavedDomainRaw,
                     m_tempSavedUserName, m_tempSavedDomain);
}

void KovCredentialStore::SetGatewayPassword(std::string&& encoded) {
    std::lock_guard lock(lock_);
    gatewayPassword_ = std::move(encoded);
}

KovSecretText KovCredentialStore::GetGatewayPassword() const {
    std::lock_guard lock(lock_);
    // The copy is made under the lock, so the caller can go on using it while another thread sets
    // a new answer.
    return KovSecretText(gatewayPassword_.text);
}

bool KovCredentialStore::HasGatewayPassword() const {
    std::lock_guard lock(lock_);
    return !gatewayPassword_.empty();
}

KovSecretText KovCredentialStore::TakeGatewayPassword() {
    std::lock_guard lock(lock_);
    // Moving the answer out under the lock keeps a setter from slipping in between the read and
    // the removal.
    return std::move(gatewayPassword_);
}

std::string KovCredentialStore::TakeGatewayChallengeAnswer() {
    std::string answer = std::move(TakeGatewayPassword().text);
    if (answer.size() > kPasswordTextMax) {
        // The tail is wiped before the cut, because resize only moves the end and would leave the
        // characters in memory. An answer of 800 characters has its last 33 wiped.
        kov_wipe_bytes(answer.data() + kPasswordTextMax, answer.size() - kPasswordTextMax);
        answer.resize(kPasswordTextMax);
    }
    return answer;
}

void KovCredentialStore::SetClientCertPassphrase(const char* passphrase) {
    std::lock_guard lock(lock_);
    // The old passphrase goes first, so null just clears it and a cipher failure leaves none. An
    // empty passphrase is still enciphered, as a single NUL, and so stays distinct from having
    // none.
    kov_wipe_text(clientCertPassphraseSlot_);
    if (!passphrase)
        return;
    const int length = static_cast<int>(std::strlen(passphrase)) + 1;
    std::vector<unsigned char> slot(static_cast<size_t>(kov_translate_cipher_length(length)) + 1);
    int out = static_cast<int>(slot.size());
    if (passwordCipher_->enc_safe(reinterpret_cast<const unsigned char*>(passphrase), length, slot.data(), &out) !=
        0) {
        KOV_ERROR("Failed to encrypt the client certificate passphrase\n");
        return;
    }
    // Only a finished cipher text, cut to its real length, reaches the member.
    slot.resize(static_cast<size_t>(out));
    clientCertPassphraseSlot_ = std::move(slot);
}

// False means that no passphrase is kept or that it cannot be deciphered; out is empty in both
// cases. Decipher takes no lock itself, so it can be called with lock_ held.
bool KovCredentialStore::GetClientCertPassphrase(std::string& out) const {
    std::lock_guard lock(lock_);
    out.clear();
    if (clientCertPassphraseSlot_.empty())
        return false;
    std::vector<char> plain(clientCertPassphraseSlot_.size() + 1);
    bool ok = Decipher(plain.data(), static_cast<int>(plain.size()), clientCertPassphraseSlot_.data(),
                       static_cast<int>(clientCertPassphraseSlot_.size())) == 1;
    if (ok)
        out = plain.data();
    // The plain copy is wiped whether or not deciphering worked.
    kov_wipe_bytes(plain.data(), plain.size());
    return ok;
}

void KovCredentialStore::KeepCertPassphrase(bool lmx, const char* plain) {
    // Slot and length are picked by the same flag, so the two always belong to one certificate.
    unsigned char* slot = lmx ? m_lmxCertPassphrase : m_clientCertPassphrase;
    uint32_t& slotLength = lmx ? m_nLmxCertPassphraseLen : m_nClientCertPassphraseLen;
    // The length goes in as the array's capacity of 256 bytes. A failure sets it to 0, so that
    // leftover bytes in the array do not count as a passphrase.
    slotLength = 256;
    if (!kov_set_password(plain, slot, &slotLength))
        slotLength = 0;
}

void KovCredentialStore::SetChallengeInput(const CString& raw, const CString& encoded) {
    std::lock_guard lock(lock_);
    // Both forms are replaced under one lock, so they always stem from the same input.
    inputRaw_ = raw;
    inputEncoded_ = encoded;
}

void KovCredentialStore::ClearChallengeInput() {
    std::lock_guard lock(lock_);
    inputEncoded_.Empty();
    inputRaw_.Empty();
}

CString KovCredentialStore::ChallengeInputEncoded() const {
    std::lock_guard lock(lock_);
    return inputEncoded_;
}

void KovCredentialStore::SetNewPassword(const char* password) {
    std::lock_guard lock(lock_);
    newPassword_ = password;
    // A nonempty password starts a change and drops the status of the previous one, which could
    // otherwise be read as the result of this one. An empty password ends the change and keeps the
    // status.
    changingPassword_ = !newPassword_.empty();
    if (changingPassword_)
        changePasswordStatus_.Empty();
}

// The status text is left in place, so the result can still be read after the change has ended.
void KovCredentialStore::EndPasswordChange() {
    std::lock_guard lock(lock_);
    changingPassword_ = false;
    newPassword_.Wipe();
}

char* KovCredentialStore::GetNewPassword(char* buffer) const {
    if (!buffer)
        return buffer;
    std::lock_guard lock(lock_);
    // The buffer must hold 768 bytes; a longer password is cut to 767 characters.
    kov_strlcpy(buffer, newPassword_.c_str(), kPasswordTextMax + 1);
    return buffer;
}

KovSecretText KovCredentialStore::GetNewPasswordText() const {
    std::lock_guard lock(lock_);
    return KovSecretText(newPassword_.text);
}

// Stores the gateway's status and takes the pending new password out in one locked step. On
// success that password goes into the current and the saved slot; on any other status it is
// dropped and both slots stay as they are.
void KovCredentialStore::SetChangePasswordStatus(const char* status) {
    KovSecretText newPassword;
    bool success = false;
    {
        std::lock_guard lock(lock_);
        std::string text = status ? status : "";
        if (text.size() > kPasswordTextMax)
            text.resize(kPasswordTextMax);
        changePasswordStatus_ = text.c_str();
        // Only the gateway's exact success answer counts: an answer such as
        // "not successful" must not replace the password.
        success = status && std::strcmp(status, kPasswordChangeSuccess) == 0;
        newPassword = std::move(newPassword_);
    }
    if (!success)
        return;
    KOV_DEBUG("The changed password becomes the current and the saved password\n");
    // The slots hold the form-encoded password, as the agent's credential
    // is stored.
    KovSecretText encoded(kov_url_encoded(newPassword.c_str()));
    // The setters run after the lock is released and take none themselves. Both slots are set, so
    // a later login with the saved password also uses the new one.
    SetPassword(encoded.c_str());
    SetSavedPassword(encoded.c_str());
}

CString KovCredentialStore::GetChangePasswordStatus() const {
    std::lock_guard lock(lock_);
    return changePasswordStatus_;
}

void KovCredentialStore::RecordChangePasswordFailure(const char* code, const char* message, size_t messageMax) {
    PasswordChangeFailure failure;
    {
        std::lock_guard lock(lock_);
        changePasswordFailed_ = true;
        // A failure without a readable code carries none: never the code
        // and message of an earlier one, nor what their wipe left.
        kov_strlcpy(changePasswordErrCode_, code && message ? code : "", sizeof changePasswordErrCode_);
        // The limit counts characters without the NUL, hence the added 1: a messageMax of 100
        // allows 101 bytes. The buffer's own size caps it.
        kov_strlcpy(changePasswordErrMsg_, code && message ? message : "",
                    std::min(messageMax + 1, sizeof changePasswordErrMsg_));
        // The copies let the log line below be written after the lock is released.
        failure.code = changePasswordErrCode_;
        failure.message = changePasswordErrMsg_;
    }
    KOV_DEBUG("change password failed, errCode=%s, errMsg=%s\n", failure.code.c_str(), failure.message.c_str());
}

// Reads the failure and leaves it in place; TakeChangePasswordFailure is the one that clears it.
KovCredentialStore::PasswordChangeFailure KovCredentialStore::ChangePasswordFailure() const {
    std::lock_guard lock(lock_);
    return {changePasswordFailed_, changePasswordErrCode_, changePasswordErrMsg_};
}

void KovCredentialStore::NotePortalLoginRefusal(const std::string& code, const std::string& message,
                                                size_t messageMax) {
    std::lock_guard lock(lock_);
    // Code and message are cut to what the password change buffers hold, one byte less than their
    // size for the NUL, so both kinds of failure obey the same limits.
    portalLoginRefusal_ = {true, code.substr(0, sizeof changePasswordErrCode_ - 1),
                           message.substr(0, std::min(messageMax, sizeof changePasswordErrMsg_ - 1))};
}

KovCredentialStore::PasswordChangeFailure KovCredentialStore::PortalLoginRefusal() const {
    std::lock_guard lock(lock_);
    return portalLoginRefusal_;
}

void KovCredentialStore::ForgetPortalPasswordState() {
    portalPasswordExpired_ = false;
    std::lock_guard lock(lock_);
    portalLoginRefusal_ = PasswordChangeFailure();
}

KovCredentialStore::PasswordChangeFailure KovCredentialStore::TakeChangePasswordFailure() {
    std::lock_guard lock(lock_);
    PasswordChangeFailure failure;
    if (!changePasswordFailed_)
        return failure;
    // The texts have to be copied out before the buffers are wiped below.
    failure = {true, changePasswordErrCode_, changePasswordErrMsg_};
    changePasswordFailed_ = false;
    kov_wipe_bytes(changePasswordErrCode_, sizeof changePasswordErrCode_);
    kov_wipe_bytes(changePasswordErrMsg_, sizeof changePasswordErrMsg_);
    // The wipe leaves random bytes: the buffers are empty texts again.
    changePasswordErrCode_[0] = '\0';
    changePasswordErrMsg_[0] = '\0';
    return failure;
}

void KovCredentialStore::SetDisablePasscode(const char* passcode) {
    std::lock_guard lock(lock_);
    // Only the digest is kept, so the passcode itself cannot be read back from the store and is
    // checked by digesting the candidate.
    kov_md5_string(passcode, disablePasscodeDigest_);
}

bool KovCredentialStore::DisablePasscodeMatches(const char* passcode) const {
    unsigned char digest[KOV_MD5_DIGEST_SIZE];
    // Digesting before the lock is taken keeps the locked part down to the comparison.
    kov_md5_string(passcode, digest);
    std::lock_guard lock(lock_);
    // The result is held in a variable so that the candidate's digest can be wiped before
    // returning.
    const bool match = std::memcmp(digest, disablePasscodeDigest_, sizeof digest) == 0;
    kov_wipe_bytes(digest, sizeof digest);
    return match;
}
