// The plug-in's prompts: credentials, one-time code, password change,
// server-certificate errors and the client-certificate choice, all shown
// through the channel's custom prompts on the caller's thread.
#include "TirnelImpl.h"

#include <time.h>

#include <cstdint>

#include "tunnel/CControlManager.h"
#include "service/win10/CKovMSServiceWin10.h"
#include "TirnelImpl_prompts.h"
#include "kov_log.h"
#include "kov_sha.h"
#include "kov_util.h"
#include "kovplatform/certificate.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/resources.h"
#include "service/kov_running_service.h"

using kovplatform::PlatformError;
using kovplatform::PromptElement;
using kovplatform::PromptOptionSelector;
using kovplatform::PromptText;
using kovplatform::PromptTextInput;

namespace {

// The package text of a key, without the fallback to the key itself.
std::string get_string(const char* key) {
    // A key with no text may come back as something other than the key, so callers that need the
    // key shown instead use LoadLocalizationString.
    return kovplatform::resource_string(key);
}

PromptText text_element(std::string text, bool emphasized, std::string display_name = {}) {
    PromptText element;
    element.text = std::move(text);
    element.emphasized = emphasized;
    element.display_name = std::move(display_name);
    return element;
}

// The hidden flag does more than mask typing: WipeSecrets clears only inputs that carry it, so
// each field that takes a secret must be created with hidden set to true.
PromptTextInput input_element(std::string display_name, bool hidden, std::string placeholder = {}) {
    PromptTextInput element;
    element.display_name = std::move(display_name);
    element.is_text_hidden = hidden;
    element.placeholder_text = std::move(placeholder);
    return element;
}

// The index counts every element of the prompt, text lines included, and must name a text input: a
// wrong one throws a standard library exception that the PlatformError handlers of the prompts do
// not catch. The result refers into the vector, so it has to be used or copied before WipeSecrets
// clears it.
const std::string& input_text(const std::vector<PromptElement>& elements, size_t index) {
    return std::get<PromptTextInput>(elements.at(index)).text;
}

// Error bits of a server certificate, in the order their lines are shown.
struct CertErrorKey {
    // A bit position, not a mask: the prompt tests 1u << bit.
    unsigned bit;
    const char* key;
};
// The order here, not the bit number, decides the order on screen. Flags 0x28 have bits 3 and 5
// set, so the CA line comes first and the date line second; a bit missing from this table adds no
// line.
constexpr CertErrorKey kCertErrorOrder[] = {
    {3, "Cert Invalid CA"}, {4, "Cert CN Invalid"}, {0, "Cert Revocate Fail"}, {1, "Cert Invalid"},
    {5, "Cert Expired"},    {6, "Cert Wrong Usage"}, {2, "Cert Revoked"},
};

// The bit of a certificate outside its validity period.
constexpr unsigned kCertExpiredBit = 5;

// The words for a certificate outside its validity period: not yet valid
// when its start is still to come, else expired; either, when the
// certificate cannot be read.
const char* date_fault_key(const std::string& der) {
    // No certificate to look at, so the wording stays neutral between too early and too late.
    if (der.empty())
        return "Cert Dates Invalid";
    try {
        const kovplatform::Certificate certificate = kovplatform::Certificate::from_der(der);
        return certificate.not_before() > static_cast<int64_t>(time(nullptr)) ? "Cert Not Yet Valid"
                                                                               : "Cert Expired";
    } catch (const PlatformError& error) {
        KOV_DEBUG("Cannot read the refused certificate's dates, error 0x%X: %s.\n", error.code(), error.what());
        return "Cert Dates Invalid";
    }
}

// A certificate's date (seconds since the epoch) in UTC.
std::string utc_date(int64_t seconds) {
    // Second 0 gives "1970-01-01 00:00:00 UTC", 23 characters, which fits the buffer with its
    // terminator. A time that gmtime_r cannot break down gives "(unknown)" rather than an unset
    // date.
    const time_t when = static_cast<time_t>(seconds);
    struct tm utc {};
    char text[32] = {};
    if (!gmtime_r(&when, &utc) || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc) == 0)
        return "(unknown)";
    return text;
}

// The portal certificate that the service refused last (DER); empty when
// there is none.
std::string refused_portal_certificate() {
    CControlManager* manager = g_controlManager;
    auto* service = dynamic_cast<CKovMSServiceWin10*>(kov_running_service(manager));
    // The cast gives null for a service of another type as well as for none, and both end as an
    // empty string, which the callers take as no certificate.
    return service ? service->GetRefusedPortalCertificate() : std::string();
}

}  // namespace

std::string kov_certificate_summary(const std::string& der) {
    try {
        // Parsing comes first so that bytes which are no certificate throw here and yield an empty
        // summary, instead of a fingerprint of something meaningless.
        kovplatform::Certificate certificate = kovplatform::Certificate::from_der(der);
        unsigned char digest[KOV_SHA256_DIGEST_SIZE];
        if (kov_sha256(digest, der.data(), der.size()) != 0)
            return {};
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string fingerprint;
        // Each byte becomes two hex digits, high half first, with a colon before all but the
        // first: the bytes 0x0A 0xF3 give "0A:F3". The hash covers the whole DER encoding, so the
        // 32 bytes make 95 characters.
        for (unsigned char byte : digest) {
            if (!fingerprint.empty())
                fingerprint += ':';
            fingerprint += kHex[byte >> 4];
            fingerprint += kHex[byte & 0x0F];
        }
        return "Subject: " + certificate.subject_name() + "\nIssuer: " + certificate.issuer_name() +
               "\nValid from " + utc_date(certificate.not_before()) + " to " + utc_date(certificate.not_after()) +
               "\nSHA-256 fingerprint: " + fingerprint;
    } catch (const PlatformError& error) {
        KOV_DEBUG("Cannot read the refused certificate, error 0x%X: %s.\n", error.code(), error.what());
        return {};
    }
}

// Shows the elements and leaves the user's answers in the same vector, which is why it is taken by
// non-const reference. A missing channel is thrown as a PlatformError, so each caller handles it
// in the same catch block as a prompt that failed.
void TirnelImpl::ShowPrompt(std::vector<PromptElement>& elements, std::chrono::milliseconds timeout) {
    // The local shared pointer keeps the channel alive for the whole prompt, even if the plug-in
    // lets go of its own meanwhile.
    std::shared_ptr<VpnChannel> channel = GetChannel();
    if (!channel)
        throw PlatformError(kovplatform::kErrorFail, "no VPN channel to prompt on");
    channel->request_custom_prompt(elements, timeout);
}

void TirnelImpl::WipeSecrets(std::vector<PromptElement>& elements) {
    for (PromptElement& element : elements) {
        if (auto* input = std::get_if<PromptTextInput>(&element); input && input->is_text_hidden) {
            // The bytes are overwritten before clear(), because clear() only resets the length and
            // would leave the secret in the buffer. The element itself stays, so indexes remain
            // valid and the same vector can be shown again.
            if (!input->text.empty())
                kov_wipe_bytes(input->text.data(), input->text.size());
            input->text.clear();
        }
    }
}

std::string TirnelImpl::ReplaceAll(const std::string& text, const std::string& token,
                                   const std::string& replacement) {
    // An empty token would be found at every position without moving forward, so the loop below
    // would not end. An empty replacement returns the text with its tokens still in it.
    if (text.empty() || token.empty() || replacement.empty())
        return text;
    std::string result;
    size_t position = 0;
    while (position < text.size()) {
        size_t found = text.find(token, position);
        if (found == std::string::npos) {
            result.append(text, position, std::string::npos);
            break;
        }
        result.append(text, position, found - position);
        result += replacement;
        // The search goes on after the token in the source text, so a replacement that itself
        // contains the token is not expanded again: replacing "_s_" with "a_s_" in "_s_!" gives
        // "a_s_!".
        position = found + token.size();
    }
    return result;
}

// Shared course of the portal and gateway prompts. The build callback fills the elements;
// user_index is the position of the user name input, and the password input must follow it
// directly. True means the prompt was answered, not that credentials were stored: with either
// field empty the plug-in keeps its earlier ones. False means the prompt failed.
bool TirnelImpl::CollectCredentials(const std::function<void(std::vector<PromptElement>&)>& build,
                                    size_t user_index, const char* dialog, const char* what) {
    std::vector<PromptElement> elements;
    ForgetUnansweredPrompt();
    try {
        build(elements);
        KOV_DEBUG("Present collecting %s dialog box.\n", dialog);
        ShowPrompt(elements);
        const std::string& user = input_text(elements, user_index);
        const std::string& password = input_text(elements, user_index + 1);
        if (!user.empty() && !password.empty()) {
            SetUserName(user);
            SetPassword(password);
        } else {
            KOV_DEBUG("Username or password was not entered.\n");
        }
        // Must come after the setters, since the password above is a reference into these
        // elements.
        WipeSecrets(elements);
        return true;
    } catch (const PlatformError& error) {
        // The failed prompt may already have put typed text into the elements, so they are wiped
        // on this path too.
        WipeSecrets(elements);
        KOV_DEBUG("Request %s credential exception happens, error 0x%X: %s.\n", what, error.code(), error.what());
        NoteUnansweredPrompt(error);
        return false;
    }
}

// Run before a prompt that records its reason, so that a reason left by an earlier prompt is not
// reported for this one.
void TirnelImpl::ForgetUnansweredPrompt() {
    std::lock_guard guard(m_textLock);
    m_strUnansweredPrompt.clear();
}

void TirnelImpl::NoteUnansweredPrompt(const PlatformError& error) {
    // Other failures leave the reason empty, so an empty reason does not mean that the prompt
    // succeeded.
    if (error.code() != kovplatform::kErrorNoPromptAnswer)
        return;
    std::lock_guard guard(m_textLock);
    m_strUnansweredPrompt = error.what();
}

// Returns a copy made under the lock, so the caller's text does not change when another prompt
// clears or sets the reason.
std::string TirnelImpl::UnansweredPromptReason() {
    std::lock_guard guard(m_textLock);
    return m_strUnansweredPrompt;
}

bool TirnelImpl::VpnCollectPortalCredentialPrompt(const std::string& message, const std::string& user_name,
                                                  const std::string& note) {
    return CollectCredentials(
        [&](std::vector<PromptElement>& elements) {
            elements.emplace_back(text_element(message.empty() ? "Please enter portal credential" : message, true));
            if (!note.empty())
                elements.emplace_back(text_element(note, false));
            // The known user name goes in as the placeholder, not as the input's text;
            // CollectCredentials reads only the text.
            elements.emplace_back(input_element(get_string("Username"), false, user_name));
            elements.emplace_back(input_element(get_string("Password"), true));
        },
        note.empty() ? 1 : 2, "portal credential", "portal");
}

bool TirnelImpl::VpnCollectGatewayCredentialPrompt(const std::string& gateway, const std::string& message,
                                                   const std::string& user_name) {
    return CollectCredentials(
        [&](std::vector<PromptElement>& elements) {
            elements.emplace_back(text_element(message.empty() ? "Please enter gateway credential" : message, true));
            // This line is present for every gateway, which keeps the user name input at index 2,
            // after the headline at 0; the portal prompt has to shift its index when a note is
            // given.
            elements.emplace_back(text_element(LoadLocalizationString("Gateway") + ": " + gateway, false));
            elements.emplace_back(input_element(LoadLocalizationString("Username"), false, user_name));
            elements.emplace_back(input_element(LoadLocalizationString("Password"), true));
        },
        2, "Gateway Credential", "gateway");
}

// Returns the code, or an empty string both when the user entered nothing and when the prompt
// failed; UnansweredPromptReason tells more only when nothing answered the prompt.
std::string TirnelImpl::VpnCollectServerChallengePrompt(const std::string& message) {
    std::vector<PromptElement> elements;
    ForgetUnansweredPrompt();
    try {
        elements.emplace_back(text_element(message, true));
        // No label, as the server's message above serves as one. It is hidden, so WipeSecrets
        // covers the code as well.
        elements.emplace_back(input_element({}, true));
        ShowPrompt(elements);
        // The code goes to the caller; only the prompt's copy is wiped.
        std::string code = input_text(elements, 1);
        WipeSecrets(elements);
        return code;
    } catch (const PlatformError& error) {
        WipeSecrets(elements);
        KOV_DEBUG("Request credential exception happens, error 0x%X: %s.\n", error.code(), error.what());
        NoteUnansweredPrompt(error);
        return std::string();
    }
}

// Repeats the dialog until the new password and its confirmation agree, then returns true with
// both passwords stored in the plug-in. A mismatch does not end it; only a PlatformError from the
// prompt does, with false.
bool TirnelImpl::VpnCollectPasswordChange(const std::string& user_name, const std::string& note,
                                          const std::string& headline) {
    std::vector<PromptElement> elements;
    ForgetUnansweredPrompt();
    try {
        elements.emplace_back(text_element(headline, true));
        elements.emplace_back(text_element(user_name, false, LoadLocalizationString("Username") + ":"));
        elements.emplace_back(input_element(LoadLocalizationString("Current password") + ":", true));
        elements.emplace_back(input_element(LoadLocalizationString("New password") + ":", true));
        elements.emplace_back(input_element(LoadLocalizationString("Confirm new password") + ":", true));
        // The note goes last so that the indexes used below hold with or without it: 0 headline, 1
        // user name, 2 current password, 3 new password, 4 confirmation.
        if (!note.empty())
            elements.emplace_back(text_element(note, false));
        bool headline_replaced = false;
        for (;;) {
            KOV_DEBUG("Present password changing dialog.\n");
            ShowPrompt(elements);
            SetPassword(input_text(elements, 2));
            SetNewPassword(input_text(elements, 3));
            // Compared before any wipe, which would empty both fields and make them equal.
            if (input_text(elements, 3) == input_text(elements, 4)) {
                WipeSecrets(elements);
                return true;
            }
            if (!headline_replaced) {
                // Replaced once is enough: the same elements are shown in each round, so the text
                // stays for further mismatches.
                std::get<PromptText>(elements[0]).text = LoadLocalizationString("UnmatchedPassword");
                headline_replaced = true;
            }
            // The next round starts with empty password fields, so the user types all three again.
            WipeSecrets(elements);
        }
    } catch (const PlatformError& error) {
        WipeSecrets(elements);
        KOV_DEBUG("Request credential exception happens, error 0x%X: %s.\n", error.code(), error.what());
        NoteUnansweredPrompt(error);
        return false;
    }
}

// A given message is shown alone and the detail is dropped; without one, the expired-password text
// is followed by the detail. There is nothing to fill in, so the result only tells whether the
// prompt could be shown.
bool TirnelImpl::VpnDisplayPasswordChangeError(const std::string& message, const std::string& detail) {
    try {
        std::vector<PromptElement> elements;
        elements.emplace_back(text_element(
            message.empty() ? LoadLocalizationString("YourPasswordExpired") + " " + detail : message, false));
        ShowPrompt(elements);
        return true;
    } catch (const PlatformError& error) {
        KOV_DEBUG("Request credential exception happens, error 0x%X: %s.\n", error.code(), error.what());
        return false;
    }
}

// Returns true only when the user picks the first option. Another choice, a missing channel or a
// failed prompt gives false, so the certificate error is not ignored by default.
bool TirnelImpl::VpnIgnoreServerCertErrorPrompt(const std::string& server, uint32_t error_flags) {
    ForgetUnansweredPrompt();
    try {
        std::vector<PromptElement> elements;
        elements.emplace_back(text_element(ReplaceAll(get_string("ServerCertWarning1"), "_s_", server), false));
        elements.emplace_back(text_element(ReplaceAll(get_string("ServerCertWarning2"), "_s_", server), false));
        // Fetched once, so that the date wording and the summary below describe the same
        // certificate.
        const std::string refused = refused_portal_certificate();
        std::string details;
        for (const CertErrorKey& entry : kCertErrorOrder)
            if (error_flags & (1u << entry.bit)) {
                const char* key = entry.key;
                // Past its end or before its start, as its dates say.
                if (entry.bit == kCertExpiredBit)
                    key = date_fault_key(refused);
                // The word "portal" in the package text stands for the server's name here, and
                // each lower-case occurrence is replaced. The line break goes before every line
                // but the first.
                details += (details.empty() ? "" : "\n") + ReplaceAll(get_string(key), "portal", server);
            }
        elements.emplace_back(text_element(details, true, get_string("Error Details")));
        // What the user is asked to trust, to compare with what the
        // portal's administrator publishes.
        if (std::string summary = kov_certificate_summary(refused); !summary.empty())
            elements.emplace_back(text_element(summary, false, "Certificate"));
        // The user's answer: continue despite the errors, or not.
        PromptOptionSelector choice;
        // The order matters: the check below takes index 0 as consent.
        choice.options = {"Continue", "Cancel"};
        elements.emplace_back(choice);
        KOV_DEBUG("Present portal cert error dialog box.\n");
        ShowPrompt(elements);
        // The prompt answers in its own copy of the selector, so the choice is read from the
        // vector and not from the local variable. The selector has to stay the last element, as
        // the summary before it is optional and its index varies.
        if (std::get<PromptOptionSelector>(elements.back()).selected_index != 0) {
            KOV_DEBUG("User does not allow to continue.\n");
            return false;
        }
        KOV_DEBUG("User allows to continue.\n");
        return true;
    } catch (const PlatformError& error) {
        KOV_DEBUG("Ignore portal certificate exception happens, error 0x%X: %s.\n", error.code(), error.what());
        NoteUnansweredPrompt(error);
        return false;
    }
}

// Returns the certificate picked, or null when none was picked or the prompt failed. Unlike the
// credential prompts it neither clears nor records an unanswered-prompt reason.
std::shared_ptr<const kovplatform::ChannelCertificate> TirnelImpl::VpnChooseClientCertPrompt(
    const std::vector<std::shared_ptr<const ChannelCertificate>>& certificates) {
    try {
        PromptOptionSelector selector;
        selector.display_name = LoadLocalizationString("ClientCertDisplay");
        for (const auto& certificate : certificates) {
            // A null entry abandons the whole prompt through the catch below. Skipping it would
            // shift the options against the list, and the selected index would then name the wrong
            // certificate.
            if (!certificate)
                throw PlatformError(kovplatform::kErrorInvalidArg, "null certificate in the list");
            selector.options.push_back(certificate->subject() + " issued by " + certificate->issuer() + "\t");
        }
        std::vector<PromptElement> elements;
        elements.emplace_back(std::move(selector));
        KOV_DEBUG("Present selection of multiple client certificates dialog box.\n");
        ShowPrompt(elements);
        int index = std::get<PromptOptionSelector>(elements[0]).selected_index;
        // The sign is tested before the cast, since a negative index would turn into a huge
        // unsigned number. An empty list also ends here, as no index is below its size.
        if (index < 0 || static_cast<size_t>(index) >= certificates.size()) {
            KOV_DEBUG("No client certificate was chosen (index %d of %zu).\n", index, certificates.size());
            return nullptr;
        }
        const auto& chosen = certificates[static_cast<size_t>(index)];
        KOV_DEBUG("User choose %s issued by %s and allows to continue.\n", chosen->subject().c_str(),
                  chosen->issuer().c_str());
        return chosen;
    } catch (const PlatformError& error) {
        KOV_DEBUG("Exception happens when asking for client certificate, error 0x%x: %s.\n", error.code(),
                  error.what());
        return nullptr;
    }
}

// Codes are compared as exact text, so an empty code or one with extra characters gets the general
// message.
std::string TirnelImpl::GetPasswordChangeErrorMessage(const std::string& code) {
    if (code == "648")
        return LoadLocalizationString("YourPasswordExpired");
    if (code == "691")
        return LoadLocalizationString("YourPasswordInvalid");
    return LoadLocalizationString("YourPasswordCannotBeChanged");
}

// Tests access by asking the channel for a credential built on the certificate: a request that
// returns without throwing is the proof. False can also mean a null certificate or no channel, not
// just an unusable key.
bool TirnelImpl::VerifyCertificateKeyAccess(std::shared_ptr<const ChannelCertificate> certificate) {
    if (!certificate)
        return false;
    try {
        std::shared_ptr<VpnChannel> channel = GetChannel();
        if (!channel)
            throw PlatformError(kovplatform::kErrorFail, "no VPN channel");
        // The certificate is moved into the request and must not be used after this. Only the
        // request's outcome counts, so the credential is dropped.
        kovplatform::VpnCredential credential = channel->request_credentials(
            kovplatform::VpnCredentialType::UnProtectedCertificate, false, false, std::move(certificate));
        (void)credential;
        return true;
    } catch (const PlatformError& error) {
        ChannelLog(1, std::string("QV: Exception happens when try to verify client cert private key, error is ") +
                          error.what());
        KOV_DEBUG("Exception happens when verify client certificate private key, error 0x%x: %s.\n", error.code(),
                  error.what());
        return false;
    }
}
