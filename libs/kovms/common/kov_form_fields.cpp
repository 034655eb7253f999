/*
 * Encodes form values and joins them into a request body. The encoding step first tests whether a
 * text already reads as encoded, while joining adds only the separators and trusts its input.
 */
#include "kov_form_fields.h"

#include <cctype>

#include "kov_util.h"

namespace {

bool is_unreserved(unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~';
}

bool is_hex(unsigned char c) {
    return std::isxdigit(c) != 0;
}

}  // namespace

bool kov_form_is_encoded(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (is_unreserved(c) || c == '+')
            continue;
        // Both digits must lie inside the text: "%41" passes, but "%4" at the end makes the whole
        // text count as raw.
        if (c == '%' && i + 2 < text.size() &&
            is_hex(static_cast<unsigned char>(text[i + 1])) && is_hex(static_cast<unsigned char>(text[i + 2]))) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

std::string kov_form_encode_once(std::string_view text) {
    if (kov_form_is_encoded(text))
        return std::string(text);
    // The raw text may be a secret: its copy goes wiped.
    const KovSecretText raw{std::string(text)};
    return kov_url_encoded(raw.text.c_str());
}

std::string kov_form_join(const KovFormFields& fields) {
    size_t size = 0;
    // The 2 covers "=" and "&". Reserving the total up front keeps the body from reallocating and
    // leaving partial copies of secrets behind.
    for (const auto& [name, value] : fields)
        size += name.size() + value.size() + 2;
    std::string body;
    body.reserve(size);
    for (const auto& [name, value] : fields) {
        if (!body.empty())
            body += '&';
        body += name;
        body += '=';
        body += value;
    }
    return body;
}

// Values are overwritten before clear, which would only free them. Names are not wiped.
void kov_form_wipe(KovFormFields& fields) {
    for (auto& field : fields)
        kov_wipe_text(field.second);
    fields.clear();
}
