#pragma once
// The one way a form body is built: its fields as a list of name and value,
// in the order they go on the wire, joined with "&" and "=".
//
// Field values go into a body URL-encoded exactly once: texts that the
// service keeps encoded (user, password, cookies) pass unchanged, raw texts
// (host id, OS version, host, token, ...) are encoded here. A value that
// already reads as an encoded text (only unreserved characters, "+" and
// "%XX" escapes) is left as it is, so nothing is encoded twice, and no value
// can add a field of its own ("&" and "=" are always escaped).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using KovFormFields = std::vector<std::pair<std::string, std::string>>;

// True when the text holds only unreserved characters, "+" and complete
// "%XX" escapes.
bool kov_form_is_encoded(std::string_view text);

// The value encoded once (see above).
std::string kov_form_encode_once(std::string_view text);

// name=value pairs joined with "&", in the given order. The values must be
// encoded already.
std::string kov_form_join(const KovFormFields& fields);

// Wipes every value of the fields (they may hold secrets).
void kov_form_wipe(KovFormFields& fields);

// A form being built: each value is encoded once as it is added, and every
// value is wiped when the form goes (a form may carry a password or a
// cookie).
class KovFormBody {
public:
    KovFormBody() = default;
    ~KovFormBody() { kov_form_wipe(fields_); }
    KovFormBody(const KovFormBody&) = delete;
    KovFormBody& operator=(const KovFormBody&) = delete;

    KovFormBody& Add(std::string name, std::string_view value) {
        fields_.emplace_back(std::move(name), kov_form_encode_once(value));
        return *this;
    }
    // The body; the caller keeps it in a KovSecretText when it may carry a
    // secret.
    std::string Join() const { return kov_form_join(fields_); }
    const KovFormFields& Fields() const { return fields_; }

private:
    KovFormFields fields_;
};
