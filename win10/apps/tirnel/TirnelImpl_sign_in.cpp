// The plug-in as the user's browser for single sign-on: it shows where to
// sign in (the sign-in URL, or a page with the form to post, saved in the
// local folder) and takes back the user name and the cookie or token the
// sign-in gave, within a time-out.
#include "TirnelImpl.h"

#include "TirnelImpl_portal_login.h"
#include "kov_log.h"
#include "kov_paths.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/secret_text.h"

using kovplatform::PlatformError;
using kovplatform::PromptElement;
using kovplatform::PromptText;
using kovplatform::PromptTextInput;

namespace {

constexpr char kSignInPage[] = "sign-in.html";

PromptText text_line(std::string text, bool emphasized = false) {
    PromptText element;
    element.text = std::move(text);
    element.emphasized = emphasized;
    return element;
}

PromptTextInput result_input(std::string label, bool hidden) {
    PromptTextInput element;
    element.display_name = std::move(label);
    element.is_text_hidden = hidden;
    element.sign_in_result = true;
    element.compulsory = true;
    return element;
}

// Where the browser goes: the URL, or the saved page that posts the form;
// empty when the page cannot be saved.
std::string sign_in_location(const KovSignInAsk& ask) {
    if (ask.binding == KovSignInBinding::Redirect)
        return ask.url;
    std::string path;
    try {
        path = kov_full_path(kSignInPage);
    } catch (const PlatformError& error) {
        KOV_ERROR("Cannot get the local folder, error 0x%X: %s\n", error.code(), error.what());
        return {};
    }
    if (kov_util_buf_to_file(path.c_str(), ask.page.data(), static_cast<uint32_t>(ask.page.size()), "w") != 0)
        return {};
    return "file://" + path;
}

}  // namespace

IKovAgentSink::SignInOutcome TirnelImpl::CollectSignInResult(const KovSignInAsk& ask, const std::string& server,
                                                             int timeout_seconds, KovSignInResult& result) {
    const std::string location = sign_in_location(ask);
    if (location.empty())
        return SignInOutcome::Cancelled;
    const char* kind = ask.cas ? "CAS" : "SAML";
    std::vector<PromptElement> elements;
    elements.emplace_back(text_line(std::string("Sign in to ") + server + " with " + kind + " in a browser:", true));
    elements.emplace_back(text_line(location));
    elements.emplace_back(text_line(std::string("Then enter the user name and the ") +
                                    (ask.cas ? "token" : "cookie") + " the sign-in page shows (within " +
                                    std::to_string(timeout_seconds) + " seconds)."));
    elements.emplace_back(result_input("User name", false));
    elements.emplace_back(result_input(ask.cas ? "Sign-in token" : "Sign-in cookie", true));
    SignInOutcome outcome = SignInOutcome::Answered;
    try {
        ShowPrompt(elements, std::chrono::seconds(timeout_seconds));
        const std::string& user = std::get<PromptTextInput>(elements[3]).text;
        const std::string& secret = std::get<PromptTextInput>(elements[4]).text;
        if (user.empty() || secret.empty()) {
            KOV_DEBUG("The sign-in result lacks the user name or the %s.\n", ask.cas ? "token" : "cookie");
            outcome = SignInOutcome::Cancelled;
        } else {
            result.cas = ask.cas;
            result.user = user.c_str();
            result.secret = secret.c_str();
        }
    } catch (const PlatformError& error) {
        KOV_DEBUG("Sign-in prompt ended, error 0x%X: %s.\n", error.code(), error.what());
        outcome = error.code() == kovplatform::kErrorPromptTimeout ? SignInOutcome::TimedOut : SignInOutcome::Cancelled;
    }
    WipeSecrets(elements);
    return outcome;
}

int TirnelImpl::LoginPortalAfterSignIn(const KovSignInResult& result) {
    return LoginPortalFromQva(false, &result);
}
