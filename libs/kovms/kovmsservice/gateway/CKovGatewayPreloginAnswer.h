#pragma once
// A gateway's pre-login answer: the typed getters of a pre-login answer and
// the other elements the gateway login reads by name.
#include "CKovBaseResp.h"

class CKovGatewayPreloginAnswer : public CKovGWPreLoginResp {
public:
    // The text of the root's child, or null.
    const char* Text(const char* name) const { return ChildText(name); }
    bool Has(const char* name) const { return ChildText(name) != nullptr; }
    const char* GetAuthenticationMessage() const { return ChildText("authentication-message"); }
    const char* GetKovosVersion() const { return ChildText("kovos-version"); }
    // The answer names a client-certificate (or Kerberos) user.
    bool HasCCUserNameElement() const { return Has("ccusername") || Has("krb-norm-username"); }
};
