#pragma once
// The login form, the one way the portal's and the gateway's logins build
// their bodies. Each login has one layout (kov_login_form.cpp): the fields
// it sends, in the order they go on the wire, the fixed values among them,
// and which fields go even when nothing was set (empty) and which only when
// set. A login sets its values by field name; a field on both logins is a
// line in each layout and a value each login sets.
//
// Values are URL-encoded exactly once (see kov_form_fields.h), and every
// value is wiped when the form goes (the form carries the password, the
// cookies and the token).
#include <string>
#include <string_view>

#include "kov_form_fields.h"

enum class KovLogin { Portal, Gateway };

class KovLoginForm {
public:
    explicit KovLoginForm(KovLogin login) : login_(login) {}
    ~KovLoginForm() { kov_form_wipe(values_); }
    KovLoginForm(const KovLoginForm&) = delete;
    KovLoginForm& operator=(const KovLoginForm&) = delete;

    // Sets the field's value (a later value replaces an earlier one). A
    // field that is not in the login's layout, or has a fixed value there,
    // is left out of the body, with a log line.
    KovLoginForm& Set(std::string_view name, std::string_view value);

    // The fields in the login's order.
    KovFormFields Fields() const;
    // The body; the caller keeps it in a KovSecretText.
    std::string Join() const;

private:
    KovLogin login_;
    KovFormFields values_;  // by name, in the order they were set
};
