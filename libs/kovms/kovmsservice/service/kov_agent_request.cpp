/*
 * Turns an agent's request into typed values by walking tables that pair an element name with a
 * pointer to the member it fills. One template, read_elements, serves both the login inputs and
 * the gateway answer, so the two differ only in their tables and in the "manual" flag. Plain texts
 * and secrets have separate tables because secrets are stored as KovSecretText and may need a
 * marker character dropped. Supporting a further element normally means one more table row.
 */
#include "service/kov_agent_request.h"

#include <span>

#include "CObjDB.h"
#include "kov_text.h"

namespace {

// The member pointer names a field without an object; read_elements applies it to the value being
// filled. A row whose field is not an optional string does not compile.
template <class Value>
struct TextElement {
    const char* name;
    std::optional<std::string> Value::*member;
};

template <class Value>
struct SecretElement {
    const char* name;
    std::optional<KovSecretText> Value::*member;
    bool marked;  // one marker character stands before the secret
};

// Fills only what the request holds: a null from GetString leaves the member unset, so callers can
// tell an element that was not sent from one that was.
template <class Value>
void read_elements(const CObjDB& request, Value& value, std::span<const TextElement<Value>> texts,
                   std::span<const SecretElement<Value>> secrets) {
    for (const TextElement<Value>& element : texts)
        if (const char* text = request.GetString(element.name))
            value.*element.member = std::string(text);
    for (const SecretElement<Value>& element : secrets) {
        const char* text = request.GetString(element.name);
        if (!text)
            continue;
        // Drops the marker: "xabc" gives "abc", and "x" alone gives a secret that is set but
        // empty. The test on the first character keeps the pointer from stepping past the
        // terminator of an empty text.
        if (element.marked && text[0])
            ++text;
        value.*element.member = KovSecretText(std::string(text));
    }
}

// Names are looked up exactly as spelled here, and the spelling is not uniform:
// "select_gateway_ip" has underscores where its neighbours have hyphens.
constexpr TextElement<KovLoginInputs> kLoginTexts[] = {
    {"portal", &KovLoginInputs::portal},
    {"user", &KovLoginInputs::user},
    {"domain", &KovLoginInputs::domain},
    {"saved-user", &KovLoginInputs::savedUser},
    {"path", &KovLoginInputs::path},
    {"win-user", &KovLoginInputs::winUser},
    {"pid", &KovLoginInputs::pid},
    {"saml-auth-status", &KovLoginInputs::samlAuthStatus},
    {"saml-username", &KovLoginInputs::samlUserName},
    {"saml-load-cache", &KovLoginInputs::samlLoadCache},
    {"saml-auth-error", &KovLoginInputs::samlAuthError},
    {"cas-auth-status", &KovLoginInputs::casAuthStatus},
    {"cas-username", &KovLoginInputs::casUserName},
    {"reconnect-gateway-only", &KovLoginInputs::reconnectGatewayOnly},
    {"checkupdate", &KovLoginInputs::checkUpdate},
    {"retrieve-cache-only", &KovLoginInputs::retrieveCacheOnly},
    {"allow-cached-portal", &KovLoginInputs::allowCachedPortal},
    {"use-cached-portal", &KovLoginInputs::useCachedPortal},
    {"prelogon-portal-msg", &KovLoginInputs::prelogonPortalMsg},
    {"pre-logon-then-on-demand", &KovLoginInputs::preLogonThenOnDemand},
    {"portal-certificate-verification", &KovLoginInputs::portalCertificateVerification},
    {"default-browser", &KovLoginInputs::defaultBrowser},
    {"user-profile-type", &KovLoginInputs::userProfileType},
    {"allowlocalaccess", &KovLoginInputs::allowLocalAccess},
    {"preferred-gateway", &KovLoginInputs::preferredGateway},
    {"preferred-gateway-address", &KovLoginInputs::preferredGatewayAddress},
    {"select_gateway_ip", &KovLoginInputs::selectGatewayIp},
    {"manual-select-gateway-ip", &KovLoginInputs::manualSelectGatewayIp},
    {"use-ssl-tunnel", &KovLoginInputs::useSslTunnel},
    {"cert-name", &KovLoginInputs::certName},
    {"mdm-enrolled", &KovLoginInputs::mdmEnrolled},
    {"jailbroken", &KovLoginInputs::jailbroken},
    {"mobile-id", &KovLoginInputs::mobileId},
    {"connect-method", &KovLoginInputs::connectMethod},
    {"partnerapp", &KovLoginInputs::partnerApp},
    {"proxy-auto-detect", &KovLoginInputs::proxyAutoDetect},
    {"proxy-config-url", &KovLoginInputs::proxyConfigUrl},
    {"proxy-bypass", &KovLoginInputs::proxyBypass},
    {"proxy", &KovLoginInputs::proxy},
    {"proxyuser", &KovLoginInputs::proxyUser},
};

// The flag must agree with what the sender writes: true on an unmarked secret would cut its first
// character, false on a marked one would keep the marker. Note that "saved-passwd" is unmarked
// although "passwd" is marked.
constexpr SecretElement<KovLoginInputs> kLoginSecrets[] = {
    {"passwd", &KovLoginInputs::password, true},
    {"new-password", &KovLoginInputs::newPassword, true},
    {"saved-passwd", &KovLoginInputs::savedPassword, false},
    {"prelogin-cookie", &KovLoginInputs::preloginCookie, false},
    {"token", &KovLoginInputs::token, false},
    {"proxypasswd", &KovLoginInputs::proxyPassword, false},
};

constexpr TextElement<KovGatewayAnswer> kAnswerTexts[] = {
    {"gateway", &KovGatewayAnswer::gateway},
    {"user-profile-type", &KovGatewayAnswer::userProfileType},
    {"user", &KovGatewayAnswer::user},
    {"saml-username", &KovGatewayAnswer::samlUserName},
    {"saml-auth-status", &KovGatewayAnswer::samlAuthStatus},
    {"cas-username", &KovGatewayAnswer::casUserName},
    {"cas-auth-status", &KovGatewayAnswer::casAuthStatus},
};

// The challenge code arrives as "secure-id" and is marked like the two passwords.
constexpr SecretElement<KovGatewayAnswer> kAnswerSecrets[] = {
    {"passwd", &KovGatewayAnswer::password, true},
    {"new-password", &KovGatewayAnswer::newPassword, true},
    {"secure-id", &KovGatewayAnswer::challengeCode, true},
    {"prelogin-cookie", &KovGatewayAnswer::preloginCookie, false},
    {"token", &KovGatewayAnswer::token, false},
};

}  // namespace

KovLoginInputs kov_login_inputs_from_request(const CObjDB& request) {
    KovLoginInputs inputs;
    // The type is given explicitly because it cannot be deduced from arrays that still have to
    // convert to spans.
    read_elements<KovLoginInputs>(request, inputs, kLoginTexts, kLoginSecrets);
    return inputs;
}

KovGatewayAnswer kov_gateway_answer_from_request(const CObjDB& request) {
    KovGatewayAnswer answer;
    // Read apart from the tables because it becomes a yes-or-no flag, not an optional text.
    answer.manual = is_yes(request.GetString("manual"));
    read_elements<KovGatewayAnswer>(request, answer, kAnswerTexts, kAnswerSecrets);
    return answer;
}
