#pragma once
// The reading of the few pieces of the portal's login answer that are not
// plain XML elements. (The login's body is the shared login form,
// kov_login_form.h; its pre-login sends the shared pre-login form,
// kov_prelogin_form.h.)
#include <string>
#include <string_view>

#include "kov_prelogin_form.h"

// The login answer's "password-exp-days": the number between the element's
// start tag and its end tag, bounded to 0..36500; -1 when the element is
// absent or not a number.
int kov_password_expiry_days(std::string_view answer);

// The text of the raw answer's <krb-norm-username> element (empty when
// absent or without an end).
std::string kov_krb_norm_username(std::string_view answer);

// The answer after leading white space starts like an XML document.
bool kov_starts_as_xml_document(std::string_view answer);
