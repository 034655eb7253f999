// The plug-in as the user's browser for single sign-on: it shows where to
// sign in (the sign-in URL, or a page with the form to post, served on
// loopback while the sign-in waits) and takes back the user name and the
// cookie or token the sign-in gave, within a time-out.
#include "TirnelImpl.h"

#include <memory>

#include "TirnelImpl_portal_login.h"
#include "kov_log.h"
#include "kovplatform/loopback_page.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/secret_text.h"

using kovplatform::PlatformError;
using kovplatform::PromptElement;
using kovplatform::PromptText;
using kovplatform::PromptTextInput;

namespace {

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

// Where the browser goes: the URL, or the address of the page that posts
// the form. The page is served on 127.0.0.1 at an unguessable path for as
// long as page lives, rather than saved: the user's own browser can open
// it when the host runs as root (its files private to root), and no other
// user can read it from a file. Empty when the page cannot be served.
std::string sign_in_location(const KovSignInAsk& ask, std::unique_ptr<kovplatform::LoopbackPage>& page) {
    if (ask.binding == KovSignInBinding::Redirect)
        return ask.url;
    try {
        page = std::make_unique<kovplatform::LoopbackPage>(ask.page);
    } catch (const PlatformError& error) {
        KOV_ERROR("Cannot serve the sign-in page, error 0x%X: %s\n", error.code(), error.what());
        return {};
    }
    return page->url();
}

}  // namespace

IKovAgentSink::SignInOutcome TirnelImpl::CollectSignInResult(const KovSignInAsk& ask, const std::string& server,
                                                             int timeout_seconds, KovSignInResult& result) {
    std::unique_ptr<kovplatform::LoopbackPage> page;
    const std::string location = sign_in_location(ask, page);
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
    // The sign-in has ended, however: the page is served no more.
    page.reset();
    WipeSecrets(elements);
    return outcome;
}

int TirnelImpl::LoginPortalAfterSignIn(const KovSignInResult& result) {
    return LoginPortalFromQva(false, &result);
}
