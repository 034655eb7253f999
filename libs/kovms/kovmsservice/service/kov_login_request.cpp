/*
 * Builds the portal login's inputs from an agent's request in two passes, plain texts first and
 * then secrets. Each pass walks a constant table that ties an element name to a field of
 * KovLoginInputs, so the mapping lives in the data and the loops stay generic. The result is
 * returned by value, and the request is only read.
 */
#include "service/kov_login_request.h"

#include "CObjDB.h"

namespace {

// The pointer to member selects which input a row fills; the object comes in only when the loop
// applies it. A row pointing at a field of another type does not compile.
struct TextElement {
    const char* name;
    KovLoginInputs::Text KovLoginInputs::*input;
};

struct SecretElement {
    const char* name;
    KovLoginInputs::Secret KovLoginInputs::*input;
    bool marked;  // one marker character stands before the secret
};

// Each name belongs to one row and each row to its own field, so the order of rows does not affect
// the result.
constexpr TextElement kTexts[] = {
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

// The last column decides whether a first character is lost: only "passwd" and "new-password" are
// sent with a marker, while the other secrets are taken whole.
constexpr SecretElement kSecrets[] = {
    {"passwd", &KovLoginInputs::password, true},
    {"new-password", &KovLoginInputs::newPassword, true},
    {"saved-passwd", &KovLoginInputs::savedPassword, false},
    {"prelogin-cookie", &KovLoginInputs::preloginCookie, false},
    {"token", &KovLoginInputs::token, false},
    {"proxypasswd", &KovLoginInputs::proxyPassword, false},
};

}  // namespace

KovLoginInputs kov_login_inputs_from_request(const CObjDB& request) {
    KovLoginInputs inputs;
    // A null from GetString skips the assignment, so the input keeps the state it had in the
    // freshly made object.
    for (const TextElement& element : kTexts)
        if (const char* text = request.GetString(element.name))
            inputs.*element.input = std::string(text);
    for (const SecretElement& element : kSecrets) {
        const char* text = request.GetString(element.name);
        if (!text)
            continue;
        // With the marker, "xabc" is stored as "abc"; an unmarked "xabc" stays as it is. An empty
        // text is not advanced, since that would read beyond its terminator.
        if (element.marked && text[0])
            ++text;
        inputs.*element.input = KovSecretText(std::string(text));
    }
    return inputs;
}
