/*
 * Turns a pre-login reply into a checked sign-in request, and a finished browser sign-in into
 * login data. On the way in, the reply's fields are read, the request is decoded from Base64 and
 * then accepted as a page (POST) or a URL (redirect). On the way out, the cas flag picks which set
 * of fields is filled, for the portal login or for a waiting gateway login. The functions keep no
 * state between calls.
 */
#include "service/kov_sign_in.h"

#include <openssl/evp.h>

#include <cstring>

#include "kov_util.h"
#include "kovplatform/secret_text.h"

namespace {

// Limit in bytes after decoding: 65536.
constexpr size_t kMaxDecoded = 64 * 1024;

// A missing root, a missing element and an element without text all give the empty string, so
// callers test for one case.
std::string child_text(kov_obj* root, const char* name) {
    kov_obj* child = root ? kov_obj_get_value(root, name) : nullptr;
    return child && child->text ? child->text : "";
}

// Standard Base64 with '=' fill, white space between the groups allowed.
bool base64_decode(const std::string& text, std::string& out) {
    std::string packed;
    packed.reserve(text.size());
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            packed.push_back(c);
    // The slack of 2 leaves room for fill: 21846 groups (87384 characters) decode to 65538 bytes,
    // which two '=' cut to exactly 65536. The final size check settles the cases in between.
    if (packed.empty() || packed.size() % 4 != 0 || packed.size() / 4 * 3 > kMaxDecoded + 2)
        return false;
    out.assign(packed.size() / 4 * 3, '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(packed.data()), static_cast<int>(packed.size()));
    if (length < 0)
        return false;
    // EVP_DecodeBlock counts fill as zero bytes, so they are cut off here: "TWE=" yields length 3
    // and fill 1, leaving the 2 bytes "Ma". For a text of '=' alone, find_last_not_of returns npos
    // and the unsigned sum wraps to the full length, at least 4, which is refused.
    size_t fill = packed.size() - packed.find_last_not_of('=') - 1;
    if (fill > 2 || static_cast<size_t>(length) < fill)
        return false;
    out.resize(static_cast<size_t>(length) - fill);
    return out.size() <= kMaxDecoded;
}

// Takes ASCII from 0x21 to 0x7E, so spaces, control characters and raw non-ASCII bytes are
// refused. The scheme must be in lower case.
bool printable_url(const std::string& url) {
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0)
        return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7F)
            return false;
    return url.size() > std::strlen("https://");
}

}  // namespace

// The request is reset first, so nothing of an earlier reply remains. On failure the plain fields
// are already filled but url and page stay empty; why is written only on failure.
bool kov_sign_in_ask_from_reply(kov_obj* root, KovSignInAsk& ask, std::string& why) {
    ask = KovSignInAsk{};
    ask.cas = child_text(root, "cas-auth") == "yes";
    // The defaults differ: cas needs an exact "yes", while portal holds unless the reply says
    // "no".
    ask.portal = child_text(root, "saml-prelogin-portal") != "no";
    ask.gateway = child_text(root, "gateway");
    ask.binding = child_text(root, "saml-auth-method") == "POST" ? KovSignInBinding::Post : KovSignInBinding::Redirect;
    const std::string request = child_text(root, "saml-request");
    if (request.empty()) {
        why = "carries no sign-in request";
        return false;
    }
    std::string decoded;
    if (!base64_decode(request, decoded)) {
        why = "has a sign-in request that is not Base64 or too large";
        return false;
    }
    if (ask.binding == KovSignInBinding::Post) {
        if (decoded.find('\0') != std::string::npos) {
            why = "has a sign-in page that is not text";
            return false;
        }
        ask.page = std::move(decoded);
        return true;
    }
    if (!printable_url(decoded)) {
        why = "has a sign-in address that is no http or https URL";
        return false;
    }
    ask.url = std::move(decoded);
    return true;
}

void kov_sign_in_login_inputs(const KovSignInResult& result, KovLoginInputs& inputs) {
    (result.cas ? inputs.casAuthStatus : inputs.samlAuthStatus) = "1";
    if (!result.user.IsEmpty())
        (result.cas ? inputs.casUserName : inputs.samlUserName) = std::string(result.user.c_str());
    if (!result.secret.IsEmpty())
        (result.cas ? inputs.token : inputs.preloginCookie) = KovSecretText(std::string(result.secret.c_str()));
}

KovGatewayAnswer kov_sign_in_gateway_answer(const KovSignInResult& result) {
    KovGatewayAnswer answer;
    (result.cas ? answer.casAuthStatus : answer.samlAuthStatus) = "1";
    if (!result.user.IsEmpty())
        (result.cas ? answer.casUserName : answer.samlUserName) = std::string(result.user.c_str());
    if (!result.secret.IsEmpty()) {
        answer.preloginCookie = KovSecretText(std::string(result.secret.c_str()));
        if (result.cas)
            answer.token = KovSecretText(std::string(result.secret.c_str()));
    }
    return answer;
}
