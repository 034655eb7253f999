#pragma once
// The one routine that makes a text fit for the log (or for a record on
// disk): every secret it carries is replaced, whatever the form it comes in.
//
// Secret names (any case): passwords ("passwd", "password", "pwd", "pass",
// "new-password", "secure-id", "passcode", "*passwd", ...), cookies
// ("*cookie": "portal-userauthcookie", "prelogin-cookie", "authcookie",
// "scep-cert-auth-cookie", ...), keys ("hs-key", "enc-hs-key", "akey",
// "ekey", "akey-*", "ekey-*", "agent-user-override-key", "*private-key"),
// tokens ("*token"), passphrases, secrets, "tunnel-opaque", "saml-request",
// "https-request", "otp", "authorization".
//
// What is replaced:
// - the whole content of an element with a secret name, nested elements
//   included (the tags stay); an element without its end tag loses
//   everything after its start tag;
// - the value of an attribute with a secret name (name="..." or name='...');
// - the value of a form or query field with a secret name (name=... up to
//   the next '&', blank, quote or '<');
// - the string value of a JSON member with a secret name ("name": "...");
// - the rest of the line after a header with a secret name ("Cookie: ...");
// - the body of a PEM private key ("-----BEGIN ... PRIVATE KEY-----").
#include <string>
#include <string_view>

// The text with every secret replaced by "******". A null text gives "".
std::string kov_mask_secrets_for_log(const char* text);
std::string kov_mask_secrets_for_log(std::string_view text);

// The same with a replacement of the caller's choice ("" removes the
// secrets).
std::string kov_mask_secrets(std::string_view text, std::string_view replacement);

// True when a value under this element, attribute, field or header name is
// a secret (any case).
bool kov_is_secret_name(std::string_view name);
