/*
 * Builds the body of a login request from a fixed table of fields, one table for each kind of
 * login. Set checks a name against the table and stores the encoded value; Fields then walks the
 * table, not the stored values, so the order of the Set calls has no effect on the body. Join
 * turns that list into text and wipes the temporary copies. A field therefore has to be in the
 * table before a value for it can be sent.
 */
#include "kov_login_form.h"

#include <span>

#include "kov_log.h"
#include "kovplatform/secret_text.h"

namespace {

// How a field of a layout takes its value.
enum class Use {
    Fixed,  // the layout's own value
    Always, // the value set, else empty
    IfSet,  // only when a value was set
};

// The views point at string literals, so a slot owns nothing. The fixed text is read only for
// Fixed slots.
struct Slot {
    std::string_view name;
    Use use;
    std::string_view fixed = {};
};

// The portal's login ("/tavro/getconfig.esp").
constexpr Slot kPortal[] = {
    {"user", Use::Always},
    {"passwd", Use::Always},
    {"inputStr", Use::Always},
    {"ok", Use::Fixed, "Login"},
    {"clientVer", Use::Fixed, "4100"},
    {"portal-userauthcookie", Use::Always},
    {"portal-prelogonuserauthcookie", Use::Always},
    {"clientos", Use::Always},
    {"clientqvversion", Use::Always},
    {"computer", Use::Always},
    {"os-version", Use::Always},
    {"host-id", Use::Always},
    {"prelogin-cookie", Use::Always},
    {"ipv6-support", Use::Fixed, "yes"},
    {"serialno", Use::Always},
    {"csc-digest", Use::Always},
    {"config-digest", Use::Always},
    {"csc-support", Use::Always},
    {"token", Use::Always},
    {"host", Use::Always},
    {"new-passwd", Use::IfSet},
    {"prelogon", Use::IfSet},
};

// The gateway's login ("/ssl-vpn/login.esp").
constexpr Slot kGateway[] = {
    {"prot", Use::Fixed, "https:"},
    {"server", Use::Always},
    {"inputStr", Use::Always},
    {"jnlpReady", Use::Fixed, "jnlpReady"},
    {"user", Use::Always},
    {"passwd", Use::Always},
    {"computer", Use::Always},
    {"ok", Use::Fixed, "Login"},
    {"direct", Use::Fixed, "yes"},
    {"authcookie", Use::IfSet},
    {"userauthcookie", Use::IfSet},
    {"clientVer", Use::Fixed, "4100"},
    {"mobile-id", Use::IfSet},
    {"os-version", Use::Always},
    {"preferred-ip", Use::Always},
    {"preferred-ipv6", Use::Always},
    {"clientos", Use::Always},
    {"clientqvversion", Use::Always},
    {"portal-userauthcookie", Use::Always},
    {"portal-prelogonuserauthcookie", Use::Always},
    {"host-id", Use::Always},
    {"prelogin-cookie", Use::Always},
    {"ipv6-support", Use::Fixed, "yes"},
    {"client-ip", Use::Always},
    {"client-ipv6", Use::Always},
    {"internal", Use::Always},
    {"serialno", Use::Always},
    {"connect-method", Use::Always},
    {"selection-type", Use::Always},
    {"token", Use::Always},
    {"host", Use::Always},
    {"gw", Use::Always},
    {"gateway-name", Use::Always},
    {"response-tm", Use::IfSet},
    {"priority", Use::IfSet},
    {"attempted-gws", Use::IfSet},
    {"new-passwd", Use::IfSet},
    {"prelogon", Use::IfSet},
};

std::span<const Slot> layout(KovLogin login) {
    if (login == KovLogin::Portal)
        return kPortal;
    return kGateway;
}

const char* login_name(KovLogin login) {
    return login == KovLogin::Portal ? "portal" : "gateway";
}

}  // namespace

// Refuses a name the layout lacks, such as "client-ip" on the portal, and one whose value is
// fixed, such as "ok". Returning the form in both cases lets chained calls go on after a refusal.
KovLoginForm& KovLoginForm::Set(std::string_view name, std::string_view value) {
    const Slot* slot = nullptr;
    for (const Slot& candidate : layout(login_))
        if (candidate.name == name)
            slot = &candidate;
    if (!slot || slot->use == Use::Fixed) {
        // Only the field's name is logged, as the value may be a secret. The explicit length is
        // needed because a string_view need not end in a null byte.
        KOV_ERROR("The %s login form has no field %.*s to set; left out.\n", login_name(login_),
                  static_cast<int>(name.size()), name.data());
        return *this;
    }
    // Encoding happens here and the stored text is already in wire form; Fields passes it on
    // unchanged, and encoding it again there would turn each "%" into "%25".
    std::string encoded = kov_form_encode_once(value);
    for (auto& [field, held] : values_) {
        if (field == name) {
            // The old value is wiped while still in place; the swap then moves its storage into
            // the local string, which is freed on return.
            kov_wipe_text(held);
            held.swap(encoded);
            return *this;
        }
    }
    values_.emplace_back(std::string(name), std::move(encoded));
    return *this;
}

// The result holds copies of the values, secrets included, which the form's destructor does not
// reach; the caller has to wipe them, as Join does.
KovFormFields KovLoginForm::Fields() const {
    KovFormFields fields;
    for (const Slot& slot : layout(login_)) {
        if (slot.use == Use::Fixed) {
            fields.emplace_back(std::string(slot.name), std::string(slot.fixed));
            continue;
        }
        const std::string* value = nullptr;
        for (const auto& [field, held] : values_)
            if (field == slot.name)
                value = &held;
        // On the portal an unset "token" goes out empty, while an unset "new-passwd" is left out
        // altogether. An IfSet field that was set to an empty text counts as set and is sent.
        if (value)
            fields.emplace_back(std::string(slot.name), *value);
        else if (slot.use == Use::Always)
            fields.emplace_back(std::string(slot.name), std::string());
    }
    return fields;
}

std::string KovLoginForm::Join() const {
    KovFormFields fields = Fields();
    std::string body = kov_form_join(fields);
    kov_form_wipe(fields);
    return body;
}
