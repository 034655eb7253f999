/*
 * Turns the XML text of a portal configuration into a name/value hash, gateway lists, certificates
 * and kept XML fragments, and answers lookups on them. ParseConfig in the base class clears the
 * hash, parses the document, copies the listed tags and then hands the tree to ParseConfigExtra,
 * where CKovPortalCfg rebuilds its own state section by section and stops at the first section
 * that fails. The order counts: the attributes are in the hash before the certificate step reads
 * "lmx-log", and the gateway digest is taken last. Runtime overrides have their own lock and win
 * over parsed attributes; a second lock guards the accessors for the agent UI text, portal address
 * and proxy script.
 */
#include "config/CKovPortalCfg.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "CKovRegKey.h"
#include "CObjDB.h"
#include "kov_cred_text.h"
#include "kov_log.h"
#include "kov_md5.h"
#include "kov_obj.h"
#include "kov_obj_xml.h"
#include "kov_password.h"
#include "kov_log_text.h"
#include "kov_protected_file.h"
#include "kov_sha.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"

namespace {

// "has-config" has to stay the first element: ParseConfig stores it on its own before deciding
// whether to go on, then passes kRootKeys + 1 to InsertChildren to step over it.
constexpr const char* kRootKeys[] = {
    "has-config", "portal-name", "refresh-config", "refresh-config-interval", "portal-config-version", "version",
    "use-sso", "on-demand", "agent-user-override-key", "connect-method", "userauthcookie", "mdm-address",
    "portal-userauthcookie", "portal-prelogonuserauthcookie", "scep-profile-name", "scep-cert-auth-cookie",
    "user-email", "pre-logon-then-on-demand", "managed", "config-digest", "password-exp-days", "user-domain",
    "tenant-id", "super-tenant-id",
};

// Children of agent-config that are copied as plain text under the same name. The three enforcer
// lists appear here too, although their content sits in member children; ParseAgentConfig adds the
// joined members under these names later.
constexpr const char* kAgentConfigKeys[] = {
    "client-upgrade", "can-continue-if-portal-cert-invalid", "pre-logon-tunnel-rename-timeout",
    "user-switch-tunnel-rename-timeout", "krb-auth-fail-fallback", "ext-key-usage-oid-for-client-cert",
    "logout-remove-sso", "restart-qva", "fallback-ip-static-settings", "enforce-dns", "wsc-autodetect",
    "portal-timeout", "connect-timeout", "receive-timeout", "proxy-multiple-autodetect", "save-user-credentials",
    "portal-2fa", "internal-gateway-2fa", "auto-discovery-external-gateway-2fa", "manual-only-gateway-2fa",
    "scep-certificate-renewal-period", "certificate-store-lookup", "retain-connection-smartcard-removal",
    "max-internal-gateway-connection-attempts", "enforce-tavro", "captive-portal-exception-timeout",
    "captive-portal-notification-delay", "traffic-blocking-notification-delay", "captive-portal-login-url",
    "traffic-blocking-notification-msg", "captive-portal-detection-msg",
    "allow-traffic-blocking-notification-dismissal", "display-traffic-blocking-notification-msg",
    "display-captive-portal-detection-msg", "mfa-enabled", "mfa-notification-msg", "mfa-trusted-host-list",
    "mfa-listening-port", "ipv6-preferred", "change-password-message", "retry-timeout", "retry-tunnel",
    "use-proxy", "ipsec-failover-ssl", "tunnel-mtu", "ssl-only-selection", "override-cc-username",
    "enforcer-exception-list", "enforcer-exception-list-domain", "enforcer-exception-application",
    "split-tunnel-option", "uninstall", "uninstall-passwd", "use-sso-macos", "use-sso-pin",
    "append-local-search-domain", "quarantine-add-message", "quarantine-remove-message",
    "preserve-tunnel-upon-user-logoff-timeout", "log-gateway", "mfa-prompt-suppress-time", "default-browser",
    "user-accept-terms-before-creating-tunnel", "lmx-log", "dem-agent", "dem-notification",
    "display-tunnel-fallback-notification", "traffic-enforcement", "auto-proxy-pac", "adv-internal-host-detection",
};
// Adding or removing a key breaks the build until the count here is changed as well, so an
// accidental edit of a table does not pass unnoticed.
static_assert(std::size(kRootKeys) == 24);
static_assert(std::size(kAgentConfigKeys) == 70);

// Frees the parsed tree on whichever path ParseConfig returns. Whatever has to outlive the parse
// must therefore be copied out of the nodes, as the hash inserts, the printed fragments and the
// gateway objects do.
struct DocFree {
    void operator()(kov_objdb* doc) const { kov_objdb_free(doc); }
};
using Doc = std::unique_ptr<kov_objdb, DocFree>;

struct IterFree {
    void operator()(kov_obj_iter* iter) const { kov_obj_iter_free(iter); }
};

// Calls fn on every child stored under tag (or tag + "___n"), in order.
template <typename Fn>
void for_each_named(const kov_obj* parent, const char* tag, Fn&& fn) {
    // Accepting null lets callers pass the result of a failed lookup directly. The callback has no
    // way to end the walk, which is why the callers that can fail keep a flag and ignore the
    // remaining children once it is set.
    if (!parent)
        return;
    // Without an iterator the call ends as if there were no children, so count_named then gives 0.
    std::unique_ptr<kov_obj_iter, IterFree> iter(kov_obj_iter_construct(const_cast<kov_obj*>(parent)));
    if (!iter)
        return;
    kov_obj* child = nullptr;
    while (kov_obj_iter_next_named(iter.get(), tag, &child) == 0)
        if (child)
            fn(child);
}

int count_named(const kov_obj* parent, const char* tag) {
    int count = 0;
    for_each_named(parent, tag, [&count](kov_obj*) { ++count; });
    return count;
}

// A child's text; null when it is absent.
const char* config_text(const kov_obj* parent, const char* name) {
    return kov_obj_get_string(parent, name, nullptr);
}

// An integer child; the default when it is absent or has no text.
long integer_of(const kov_obj* parent, const char* name, long defaultValue) {
    // Text that is present wins over the default even when it is no number, because atol yields 0
    // for it. With a default of 10, an absent tag gives 10, "25" gives 25 and "abc" gives 0.
    const char* text = config_text(parent, name);
    return text ? atol(text) : defaultValue;
}

// Feeds the value lowest byte first, so the digest does not depend on the byte order of the
// machine. For example 6 goes in as 06 00 00 00 and -2 as FE FF FF FF.
void md5_int32(kov_md5_ctx* context, int32_t value) {
    unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                              static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    kov_md5_update(context, bytes, sizeof bytes);
}

// Enciphers the passphrase into the certificate's slot and wipes the plain
// text in place; 0 or -1.
int set_cert_passphrase(CKovClientCert& cert, kov_obj* element) {
    // A missing or textless passphrase counts as a failure, not as an empty passphrase, so
    // ParseCertificates rejects a certificate element that lacks one.
    kov_obj* node = kov_obj_get_value(element, "passphrase");
    if (!node || !node->text)
        return -1;
    // The length goes in as the capacity of the slot and is passed by address, so it must be set
    // again before each call; a value left from an earlier certificate would be taken as the
    // capacity.
    cert.m_passphraseLen = sizeof cert.m_passphrase;
    int ok = kov_set_password(node->text, cert.m_passphrase, &cert.m_passphraseLen);
    // Wiped before the result is looked at, so the plain text also goes when enciphering fails.
    // This changes the document's own node: the passphrase cannot be read from the tree a second
    // time.
    kov_wipe_string(node->text);
    if (!ok) {
        cert.m_passphraseLen = 0;
        return -1;
    }
    return 0;
}

// Host, description and IPv6 address of one gateway entry, by the list's
// form.
void gateway_entry_fields(kov_obj* entry, bool v6Form, const char** host, const char** description,
                          const char** ipv6) {
    *ipv6 = nullptr;
    // The two forms swap roles: in the v6 form the entry's own text is the description and the
    // address is a child, while in the older form the text is the host. An fqdn takes precedence
    // over both addresses, so an entry with fqdn "gw1" and an ipv6 child yields host "gw1" and a
    // null ipv6.
    if (v6Form) {
        *description = entry->text;
        *host = config_text(entry, "fqdn");
        if (!*host) {
            *host = config_text(entry, "ipv4");
            *ipv6 = config_text(entry, "ipv6");
        }
    } else {
        *host = entry->text;
        *description = config_text(entry, "description");
    }
}

}  // namespace

// ---- CKovCfgXmlText -------------------------------------------------------

int CKovCfgXmlText::Print(kov_mem_stats* stats, const kov_obj* element) {
    // Releasing the earlier text first allows the same object to be printed into again on the next
    // parse. The stats object is remembered because Free has to pass the same one back together
    // with the buffer.
    Free();
    m_stats = stats;
    return kov_obj_xml_print_to_buf(stats, element, &m_text, &m_length);
}

// Can be called repeatedly, since the pointer is reset to null after the release. A pointer
// obtained from Get() is dead afterwards.
void CKovCfgXmlText::Free() {
    if (m_text)
        kov_obj_xml_free_buf(m_stats, m_text, m_length);  // zeroes the bytes
    m_text = nullptr;
    m_length = 0;
}

// ---- CKovBasePortalCfg ----------------------------------------------------

CKovBasePortalCfg::CKovBasePortalCfg() {
    Init();
}

// The hash is released in the destructor body, while m_memStats still exists; members are
// destroyed after the body, and the hash was set up with a pointer to that object.
CKovBasePortalCfg::~CKovBasePortalCfg() {
    if (m_attributes)
        kov_hash_free(m_attributes);
}

// Creates just what is not there yet. The constructor ignores the result, and ParseConfig calls
// this again, so a hash that could not be set up at construction gets another attempt. The stats
// object must come first because the hash is given its address.
int CKovBasePortalCfg::Init() {
    if (!m_memStats)
        m_memStats.reset(new (std::nothrow) kov_mem_stats());
    if (!m_attributes) {
        m_attributes = kov_hash_init(m_memStats.get(), KOV_PORTAL_CFG_HASH_BUCKETS, nullptr);
        if (!m_attributes) {
            KOV_ERROR("kov_hash_construct() failed\n");
            return -1;
        }
    }
    return 0;
}

// Key and value are stored with their terminating zero, so "version" has a key length of 8.
// GetAttrValueInternal has to count the same way or it finds nothing, and it relies on the stored
// zero when it returns the value as a C string. An empty value takes one byte and so differs from
// an absent one.
int CKovBasePortalCfg::AddCfgAttribute(const char* name, const char* value) {
    if (!m_attributes || !name || !value)
        return -1;
    return _kov_hash_insert(m_attributes, name, static_cast<uint32_t>(strlen(name) + 1), value,
                            static_cast<uint32_t>(strlen(value) + 1));
}

// Looks through the overrides first and then the parsed hash; null means neither has the name.
// ParseConfig clears just the hash, so an override stays in force across a new parse. The override
// text may be used after the lock is gone, because SetAttrValue retires replaced strings and does
// not free them.
const char* CKovBasePortalCfg::GetAttrValueInternal(const char* name) const {
    if (!name)
        return nullptr;
    {
        std::shared_lock lock(m_overrideLock);
        for (const auto& [key, value] : m_overrides)
            if (key == name)
                return value->c_str();
    }
    const void* value =
        m_attributes ? kov_hash_find(m_attributes, name, static_cast<uint32_t>(strlen(name) + 1)) : nullptr;
    if (!value) {
        KOV_DUMP("Failed to find attribute '%s'\n", name);
        return nullptr;
    }
    return static_cast<const char*>(value);
}

// A null value is stored as "", it does not remove the override: afterwards a lookup of that name
// gives "" and no longer reaches the parsed attribute.
void CKovBasePortalCfg::SetAttrValue(const char* name, const char* value) {
    if (!name)
        return;
    auto text = std::make_unique<std::string>(value ? value : "");
    std::unique_lock lock(m_overrideLock);
    for (auto& [key, current] : m_overrides) {
        if (key == name) {
            // The old text may still be held by a reader: keep it alive.
            m_retiredOverrides.push_back(std::move(current));
            current = std::move(text);
            return;
        }
    }
    // The strings sit on the heap behind pointers. When the list grows, the pointers move but the
    // strings stay put, so a c_str() handed out earlier remains valid; short strings stored
    // directly in the list could change address.
    m_overrides.emplace_back(name, std::move(text));
}

// Absent children are skipped, so a later lookup of them gives null and not "". A failed insert is
// logged and the remaining names are still copied; the caller is not told.
void CKovBasePortalCfg::InsertChildren(const kov_obj* parent, const char* const* names, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const char* text = config_text(parent, names[i]);
        if (text && AddCfgAttribute(names[i], text) != 0)
            KOV_ERROR("AddCfgAttribute(%s) failed\n", names[i]);
    }
}

// Returns 0 for a parsed configuration, 1 when the portal says there is none, 2 when there is none
// but the user group was loaded, and -1 on failure.
int CKovBasePortalCfg::ParseConfig(const char* text, const char* regionCode) {
    if (Init() != 0)
        return -1;
    // The old attributes go before the new text is checked, so a text that fails to parse leaves
    // none of them behind. The OTP marker has three states: -1 while no agent-config has been
    // seen, then 0 or 1.
    kov_hash_clear(m_attributes);
    m_nOtpOptionsFound = -1;

    if (!CObjDB::IsCompatibleXml(text)) {
        const std::string shown = kov_log_text(text);
        KOV_ERROR("Not compatible xml. Do not SetDoc. buf is \n%s\n", shown.c_str());
        KOV_ERROR("Failed to parse portal config: %s\n", shown.c_str());
        return -1;
    }
    char error[kov_xml_error_size] = {};
    Doc doc(kov_obj_xml_from_buf_base(m_memStats.get(), text, error));
    kov_obj* root = doc ? kov_objdb_get_root(doc.get()) : nullptr;
    if (!root) {
        KOV_ERROR("Failed to parse portal config: %s\n", kov_log_text(text).c_str());
        if (error[0])
            KOV_ERROR("%s", error);
        return -1;
    }

    const char* hasConfig = config_text(root, "has-config");
    if (hasConfig && AddCfgAttribute("has-config", hasConfig) != 0)
        KOV_ERROR("AddCfgAttribute(%s) failed\n", "has-config");
    // Only the exact text "no" ends the parse here; an absent "has-config" is treated as a normal
    // configuration. Both returns come before ParseConfigExtra, so the gateway lists and the other
    // members of the derived class are not touched, while the hash holds nothing but "has-config".
    if (hasConfig && strcmp(hasConfig, "no") == 0) {
        const char* loaded = config_text(root, "user-group-loaded");
        if (loaded && strcmp(loaded, "yes") == 0) {
            KOV_DEBUG("has-config is no and user-group-loaded is yes\n");
            return 2;
        }
        return 1;
    }
    InsertChildren(root, kRootKeys + 1, std::size(kRootKeys) - 1);

    // A missing agent-config is logged but does not end the parse; the marker then stays at -1 and
    // ParseAgentConfig later accepts the absence too.
    kov_obj* agentConfig = kov_obj_get_value(root, "agent-config");
    if (!agentConfig) {
        KOV_ERROR("Failed to get %s from portal configuration.\n", "agent-config");
    } else {
        InsertChildren(agentConfig, kAgentConfigKeys, std::size(kAgentConfigKeys));
        // The presence of this one tag stands for the whole group of options named in the log
        // lines; the others are not looked at.
        if (config_text(agentConfig, "portal-2fa")) {
            m_nOtpOptionsFound = 1;
            KOV_DUMP("5 OTP options exist in portal configuration.\n");
        } else {
            m_nOtpOptionsFound = 0;
            KOV_DEBUG("5 OTP options not exist in portal configuration.\n");
        }
    }
    return ParseConfigExtra(root, regionCode) < 0 ? -1 : 0;
}

// The value name is everything from the first "KovPortalCfg_" to the end of the path, extension
// included. A path ending in "\PlapData\KovPortalCfg_ab.dat" gives container "CBL" and name
// "KovPortalCfg_ab.dat"; without the "\PlapData" part the container is "KovQvS". Both outputs are
// left alone when false is returned.
bool CKovBasePortalCfg::DigestValueOf(const char* path, std::string& container, std::string& name) {
    const char* from = path ? strstr(path, "KovPortalCfg_") : nullptr;
    if (!from)
        return false;
    container = strstr(path, "\\PlapData") ? "CBL" : "KovQvS";
    name = from;
    return true;
}

// Writes the file first and records its SHA-1 in the registry after that. A path without the
// "KovPortalCfg_" marker is still written, just without a digest. A result of -1 does not mean
// that the file is unchanged: it is also returned when the file was written but the digest could
// not be computed or stored.
int CKovBasePortalCfg::Serialize(const char* path, const char* text) {
    if (!path || !text) {
        KOV_ERROR("pscCfg or path is NULL\n");
        return -1;
    }
    std::string container, name;
    bool cached = DigestValueOf(path, container, name);
    if (!cached)
        KOV_ERROR("Failed to find KovPortalCfg_ in %s\n", path);
    if (!kov_write_text_to_file(path, 0, text)) {
        KOV_ERROR("Failed to save portal config to file %s.\n", path);
        return -1;
    }
    KOV_DEBUG("Saved portal config to file %s.\n", path);
    if (cached) {
        // The digest follows the completely written file, byte-exact.
        unsigned char digest[KOV_SHA1_DIGEST_SIZE];
        if (kov_sha1(digest, text, strlen(text)) != 0)
            return -1;
        CKovRegKey key(container.c_str(), 1);
        if (key.SetRegBinary(name.c_str(), digest, sizeof digest) != 0)
            return -1;
    }
    return 0;
}

// ---- CKovPortalCfg ------------------------------------------------------

CKovPortalCfg::CKovPortalCfg() {
    m_preVpnConnect.m_strName = "pre-vpn-connect";
    m_postVpnConnect.m_strName = "post-vpn-connect";
    m_postVpnConnect.m_nTimeout = -1;
    m_preVpnDisconnect.m_strName = "pre-vpn-disconnect";
    // Allocated without exceptions, so either list can be null for the life of the object; code
    // that uses them has to test the pointer first, as the parse steps do.
    m_pVecOptCodeList.reset(new (std::nothrow) std::vector<int>());
    if (!m_pVecOptCodeList)
        KOV_ERROR("Failed to allocate vector of m_pVecOptCodeList!!\n");
    m_pVecTrustedHostList.reset(new (std::nothrow) std::vector<CString>());
    if (!m_pVecTrustedHostList)
        KOV_ERROR("Failed to allocate vector of m_pVecTrustedHostList!!\n");
}

// Runs before the base class members are destroyed, so the stats object that the printed XML texts
// need for their release is still there.
CKovPortalCfg::~CKovPortalCfg() {
    Clear();
}

// Counts and lists are reset together because the counts are used as index limits for the vectors.
// The attribute hash, the option codes and the trusted hosts are not touched here.
void CKovPortalCfg::Clear() {
    m_internalHostDetection.Clear();
    m_hipPolicy.Free();
    m_agentUi.Free();
    m_agentConfig.Free();
    m_thirdPartyVpnClients.clear();
    m_internalGateways.clear();
    m_externalGateways.clear();
    m_rootCAs.clear();
    m_nIntGateways = m_nIntArrayLen = m_nExtGateways = m_nRootCAs = 0;
    m_bRootCAPresent = false;
    // Both are in milliseconds and equal the defaults of ParseHipCollection, 3600 and 30 seconds,
    // so a configuration without hip-collection gets the same timing as one that leaves the two
    // tags out.
    m_nHipReportInterval = 3600000;
    m_nHipMaxWaitTime = 30000;
    m_strEnforcerExceptionIp.Empty();
    m_strEnforcerExceptionFqdn.Empty();
    m_strEnforcerExceptionApp.Empty();
}

// The default applies just to an absent tag. A tag without text is false even if the default is
// true, and anything but the exact "yes" is false. For "can-save-password", whose default is true:
// absent gives true, an empty tag gives false, "Yes" gives false.
bool CKovPortalCfg::ParseBoolean(const kov_obj* parent, const char* name, bool defaultValue) {
    kov_obj* node = kov_obj_get_value(parent, name);
    if (!node)
        return defaultValue;
    if (!node->text) {
        KOV_DEBUG("Unable to parse %s\n", name);
        return false;
    }
    return strcmp(node->text, "yes") == 0;
}

void CKovPortalCfg::AddMfaTrustedHost(const char* host) {
    if (m_pVecTrustedHostList && host)
        m_pVecTrustedHostList->emplace_back(host);
}

namespace {
// Joins with commas and no spaces: "a" then "b" gives "a,b". The separator depends on the list
// being non-empty, not on the number of calls, so an empty first text followed by "b" gives "b".
// Null text is skipped.
void append_listed(CString& list, const char* text) {
    if (!text)
        return;
    if (!list.IsEmpty())
        list += ",";
    list += text;
}
}  // namespace

void CKovPortalCfg::AddEnforcerExceptionIp(const char* text) { append_listed(m_strEnforcerExceptionIp, text); }
void CKovPortalCfg::AddEnforcerExceptionFqdn(const char* text) { append_listed(m_strEnforcerExceptionFqdn, text); }
void CKovPortalCfg::AddEnforcerExceptionApp(const char* text) { append_listed(m_strEnforcerExceptionApp, text); }

// Looks under exclusion/category for an entry whose text is "patch-management" and which has no
// vendor child. An entry with a vendor does not count as excluding the category as a whole.
bool CKovPortalCfg::IsPatchManagementExcluded(const kov_obj* hipCollection) {
    if (!hipCollection)
        return false;
    kov_obj* exclusion = kov_obj_get_value(hipCollection, "exclusion");
    if (!exclusion) {
        KOV_DEBUG("No exclusion in the hip policy collection \n");
        return false;
    }
    kov_obj* category = kov_obj_get_value(exclusion, "category");
    if (!category) {
        KOV_ERROR("Failed to retrieved category tag from the hip exclusion collection \n");
        return false;
    }
    bool excluded = false;
    for_each_named(category, "entry", [&excluded](kov_obj* entry) {
        if (!excluded && !kov_obj_get_value(entry, "vendor") && entry->text &&
            strcmp(entry->text, "patch-management") == 0)
            excluded = true;
    });
    if (excluded)
        KOV_DEBUG("Category PATCH_MANAGEMENT is excluded. \n");
    return excluded;
}

// Starts from cleared state so that lists of two configurations cannot mix. The agent-ui element
// and a gateway section are required; hip-collection, agent-config, the client list and internal
// host detection may be absent. On -1 the sections parsed before the failing one stay filled, so
// the caller must go by the result and not by what the members hold.
int CKovPortalCfg::ParseConfigExtra(kov_obj* root, const char* regionCode) {
    Clear();
    m_bDpgc = m_bDpgcManualOnly = 0;

    kov_obj* modifier = kov_obj_get_value(root, "authentication-modifier");
    if (kov_obj* dpgc = kov_obj_get_value(modifier, "diff-passwd-ext-gateway-conn")) {
        m_bDpgc = 1;
        KOV_DEBUG("Authentication modifier is DPGC.\n");
        if (ParseBoolean(dpgc, "manual-gateway-only", false)) {
            m_bDpgcManualOnly = 1;
            KOV_DEBUG("DPGC is only for manual gateway.\n");
        }
    }

    if (ParseHipCollection(root) != 0)
        return -1;

    m_preVpnConnect.Parse(root);
    m_postVpnConnect.Parse(root);
    m_preVpnDisconnect.Parse(root);
    if (ParseAgentConfig(root) != 0)
        return -1;

    kov_obj* agentUi = kov_obj_get_value(root, "agent-ui");
    if (!agentUi) {
        KOV_ERROR("No %s defined\n", "agent-ui");
        return -1;
    }
    // The name is set before printing so that the kept XML text carries "agent-ui" as its element
    // name. The same is done for hip-collection and agent-config.
    kov_obj_set_name(agentUi, "agent-ui");
    if (m_agentUi.Print(m_memStats.get(), agentUi) != 0) {
        KOV_ERROR("Failed to extract XML buffer for %s\n", "agent-ui");
        return -1;
    }
    m_bCanSavePassword = ParseBoolean(agentUi, "can-save-password", true) ? 1 : 0;

    if (kov_obj* clients = kov_obj_get_value(root, "third-party-vpn-clients")) {
        for_each_named(clients, "member", [this](kov_obj* m) {
            if (m->text)
                m_thirdPartyVpnClients.emplace_back(m->text);
        });
    } else {
        KOV_DUMP("No third party vpn clients defined\n");
    }

    if (kov_obj* ihd = kov_obj_get_value(root, "internal-host-detection")) {
        // An absent section is accepted, but a present one needs at least one complete host and
        // address pair, IPv4 or IPv6; otherwise the whole configuration is rejected.
        if (m_internalHostDetection.SetHostAndIP(config_text(ihd, "host"), config_text(ihd, "ip-address"),
                                                 config_text(ihd, "ipv6-host"), config_text(ihd, "ipv6-address")) != 0) {
            KOV_ERROR("SetHostAndIP() failed\n");
            return -1;
        }
    } else {
        KOV_DEBUG("No internal host detection defined\n");
    }

    if (ParseGateways(root, regionCode) != 0)
        return -1;
    if (ParseCertificates(root) != 0)
        return -1;
    // Has to follow ParseGateways, because region rules may still change the priority and the
    // manual flag there, and both go into the digest.
    ComputeGatewayDigest();
    return 0;
}

int CKovPortalCfg::ParseHipCollection(kov_obj* root) {
    kov_obj* hip = kov_obj_get_value(root, "hip-collection");
    if (!hip) {
        KOV_DEBUG("No hip collection defined\n");
        return 0;
    }
    // The tags are in seconds and the members in milliseconds: an absent interval gives 3600 *
    // 1000 = 3600000.
    m_nHipReportInterval = static_cast<uint32_t>(integer_of(hip, "hip-report-interval", 3600) * 1000);
    m_nHipMaxWaitTime = static_cast<int>(integer_of(hip, "max-wait-time", 30) * 1000);
    // Three results: 0 for the text "no", 2 for a tag without text, and 1 when the tag is absent
    // or holds something else.
    kov_obj* collect = kov_obj_get_value(hip, "collect-hip-data");
    if (!collect) {
        m_nCollectHipData = 1;
    } else if (!collect->text) {
        m_nCollectHipData = 2;
    } else if (strcmp(collect->text, "no") == 0) {
        m_nCollectHipData = 0;
        KOV_DEBUG("Collect hip data is false.\n");
    } else {
        m_nCollectHipData = 1;
        KOV_DUMP("Collect hip data is true\n");
    }
    kov_obj_set_name(hip, "hip-collection");
    if (m_hipPolicy.Print(m_memStats.get(), hip) != 0) {
        KOV_ERROR("Failed to extract XML buffer for hip-collection\n");
        return -1;
    }
    m_bPatchManagementExcluded = IsPatchManagementExcluded(hip) ? 1 : 0;
    return 0;
}

int CKovPortalCfg::ParseAgentConfig(kov_obj* root) {
    kov_obj* agentConfig = kov_obj_get_value(root, "agent-config");
    if (!agentConfig) {
        KOV_DEBUG("No %s defined\n", "agent-config");
        return 0;
    }
    kov_obj_set_name(agentConfig, "agent-config");
    if (m_agentConfig.Print(m_memStats.get(), agentConfig) != 0) {
        KOV_ERROR("Failed to extract XML buffer for %s\n", "agent-config");
        return -1;
    }
    // AddMfaTrustedHost appends and Clear() leaves this list alone, so without this step a second
    // parse would keep the hosts of the first.
    if (m_pVecTrustedHostList)
        m_pVecTrustedHostList->clear();
    if (kov_obj* hosts = kov_obj_get_value(agentConfig, "mfa-trusted-host-list"))
        for_each_named(hosts, "member", [this](kov_obj* m) { AddMfaTrustedHost(m->text); });
    else
        KOV_DEBUG("No trusted host list defined!\n");

    // Each enforcer list: its members joined with ",", also as the
    // attribute of the same name (empty when the list is absent).
    struct EnforcerList {
        const char* element;
        // Must refer to the same string that the add method appends to. The loop empties it and
        // reads the joined result through this reference, while the members are added through the
        // method pointer.
        CString& list;
        void (CKovPortalCfg::*add)(const char*);
        // Used as a format string with one text argument, so it needs exactly one %s; absentLine
        // is printed as plain text.
        const char* memberLine;
        const char* absentLine;
    } lists[] = {
        {"enforcer-exception-list", m_strEnforcerExceptionIp, &CKovPortalCfg::AddEnforcerExceptionIp,
         "enforcer ip exception is %s\n", "No enforcer ip exception list defined!\n"},
        {"enforcer-exception-list-domain", m_strEnforcerExceptionFqdn, &CKovPortalCfg::AddEnforcerExceptionFqdn,
         "enforcer exception: FQDN is %s\n", "enforcer exception: No fqdn ist defined.\n"},
        {"enforcer-exception-application", m_strEnforcerExceptionApp, &CKovPortalCfg::AddEnforcerExceptionApp,
         "enforcer exception: apps is %s\n", "enforcer exception: no app list defined.\n"},
    };
    for (EnforcerList& item : lists) {
        item.list.Empty();
        if (kov_obj* list = kov_obj_get_value(agentConfig, item.element)) {
            for_each_named(list, "member", [this, &item](kov_obj* m) {
                if (m->text) {
                    KOV_DEBUG(item.memberLine, kov_log_text(m->text).c_str());
                    (this->*item.add)(m->text);
                }
            });
        } else {
            KOV_DEBUG("%s", item.absentLine);
        }
        // Runs for an absent list as well, with an empty string. This step is not reached when
        // agent-config itself is missing.
        AddCfgAttribute(item.element, item.list.c_str());
    }
    return 0;
}

int CKovPortalCfg::ParseGateways(const kov_obj* root, const char* regionCode) {
    // The v6 section replaces the older one completely: if "gateways-v6" exists, "gateways" is not
    // read, not even when the v6 lists are empty. One of the two must exist.
    kov_obj* section = kov_obj_get_value(root, "gateways-v6");
    bool v6Form = section != nullptr;
    if (!section) {
        KOV_DEBUG("No V6 gateways list\n");
        section = kov_obj_get_value(root, "gateways");
        if (!section) {
            KOV_ERROR("Missing gateways\n");
            return -1;
        }
    }
    m_nCutoffTime = static_cast<uint32_t>(integer_of(section, "cutoff-time", 10));
    // The external list decides which tag is used, and the internal list is then read with the
    // same one, so the external step has to run first. If the external list has no "entry" but
    // some "member" children, the internal list is read by "member" too; with no external gateways
    // the tag stays "entry".
    const char* listTag = "entry";
    if (ParseExternalGateways(section, v6Form, regionCode, listTag) != 0)
        return -1;
    return ParseInternalGateways(section, v6Form, listTag);
}

int CKovPortalCfg::ParseExternalGateways(const kov_obj* section, bool v6Form, const char* regionCode,
                                         const char*& listTag) {
    m_nExtGateways = 0;
    kov_obj* external = kov_obj_get_value(section, "external");
    m_bExtSaveGatewayPassword = ParseBoolean(external, "save-gateway-password", false);
    m_bExtUseSsoPasswordForGatewayAuth = ParseBoolean(external, "use-sso-password-for-gateway-auth", false);
    m_bExtDifferentGatewayAuthPassword = ParseBoolean(external, "different-gateway-auth-password", false);
    m_bExtManualDifferentGatewayAuthPassword =
        ParseBoolean(external, "manual-different-gateway-auth-password", false);
    kov_obj* extList = kov_obj_get_value(external, "list");
    int count = count_named(extList, "entry");
    if (count == 0 && count_named(extList, "member") > 0) {
        listTag = "member";
        count = count_named(extList, "member");
    }
    if (count == 0)
        KOV_DEBUG("No external gateway defined\n");
    // The walk cannot be stopped, so this flag makes the remaining entries no-ops after the first
    // bad one. Gateways accepted before it stay in the list, but the result is -1.
    bool failed = false;
    for_each_named(extList, listTag, [&](kov_obj* entry) {
        if (failed)
            return;
        auto gateway = std::make_unique<CKovCfgGateway>();
        if (strcmp(listTag, "member") == 0) {
            // A plain member carries a host and nothing else; it gets priority 1, is not manual
            // and takes no region rules.
            if (gateway->SetData(entry->text, nullptr, 1, false, false, nullptr, false) != 0) {
                KOV_ERROR("Failed to set external gateway data\n");
                failed = true;
                return;
            }
        } else if (!SetExternalGateway(*gateway, entry, v6Form, regionCode)) {
            failed = true;
            return;
        }
        // The list and the count grow together after the entry was accepted. While an entry is
        // being read, the count is thus its zero-based position, which the region log line prints.
        m_externalGateways.push_back(std::move(gateway));
        ++m_nExtGateways;
    });
    return failed ? -1 : 0;
}

bool CKovPortalCfg::SetExternalGateway(CKovCfgGateway& gateway, kov_obj* entry, bool v6Form, const char* regionCode) {
    const char *host, *description, *ipv6;
    gateway_entry_fields(entry, v6Form, &host, &description, &ipv6);
    bool manual = ParseBoolean(entry, "manual", false);
    int priority = static_cast<int>(integer_of(entry, "priority", 1));
    if (gateway.SetData(host, description, priority, false, manual, ipv6, v6Form) != 0) {
        KOV_ERROR("Failed to set external gateway data\n");
        return false;
    }
    // Without this element the entry's own priority stands, 1 by default. With it, the region
    // rules are collected first and evaluated once at the end, since the choice needs the full
    // set; the call stores the result in the gateway, so its return value is not needed here.
    if (kov_obj* rule = kov_obj_get_value(entry, "priority-rule")) {
        KOV_DUMP("REGION-PRIO, found new tag, we use new logic\n");
        for_each_named(rule, "entry", [&](kov_obj* region) {
            const char* value = config_text(region, "priority");
            KOV_DUMP("REGION-PRIO, gateway %d(%s), %d, region = %s, priority = %s, portalRegion=%s\n", m_nExtGateways,
                     kov_log_text(gateway.GetHost()).c_str(), priority, kov_log_text(region->text).c_str(),
                     kov_log_text(value).c_str(), kov_log_text(regionCode).c_str());
            // A region without a priority is stored as 0, the value of
            // KOV_GATEWAY_PRIORITY_MANUAL_ONLY, and not as the entry's own priority.
            gateway.AddRegionPriority(region->text, value ? static_cast<int>(atol(value)) : 0);
        });
        KOV_DUMP("REGION-PRIO, get configuration base on region, region code=%s\n", kov_log_text(regionCode).c_str());
        gateway.GetPriorityBaseOnRegion(regionCode);
    }
    return true;
}

int CKovPortalCfg::ParseInternalGateways(const kov_obj* section, bool v6Form, const char* listTag) {
    m_nIntGateways = 0;
    kov_obj* internal = kov_obj_get_value(section, "internal");
    m_bIntSaveGatewayPassword = ParseBoolean(internal, "save-gateway-password", false);
    m_bIntUseSsoPasswordForGatewayAuth = ParseBoolean(internal, "use-sso-password-for-gateway-auth", false);
    m_bIntDifferentGatewayAuthPassword = ParseBoolean(internal, "different-gateway-auth-password", false);
    if (m_pVecOptCodeList) {
        // Emptied before the early returns below, so codes of an earlier configuration do not
        // survive one without internal gateways.
        m_pVecOptCodeList->clear();
        if (kov_obj* codes = kov_obj_get_value(internal, "dhcp-option-code"))
            for_each_named(codes, "member", [this](kov_obj* m) {
                if (m->text)  // a member without a number is skipped
                    m_pVecOptCodeList->push_back(atoi(m->text));
            });
        else
            KOV_DUMP("No DHCP option list defined\n");
    }
    m_bDhcpOptionInUse = m_pVecOptCodeList && !m_pVecOptCodeList->empty();
    // This return and the next two are successes: the filled count was set to 0 above and the
    // array length stays at the 0 that Clear() gave it.
    if (!internal) {
        KOV_DEBUG("No internal gateway defined\n");
        return 0;
    }
    kov_obj* intList = kov_obj_get_value(internal, "list");
    if (!intList) {
        KOV_DEBUG("No internal gateway list defined\n");
        return 0;
    }
    int intCount = count_named(intList, listTag);
    if (intCount == 0) {
        KOV_DEBUG("No internal gateway in the list defined\n");
        return 0;
    }
    bool failed = false;
    for_each_named(intList, listTag, [&](kov_obj* entry) {
        if (failed)
            return;
        auto gateway = std::make_unique<CKovCfgGateway>();
        const char *host, *description, *ipv6;
        if (strcmp(listTag, "member") == 0) {
            host = entry->text;
            description = nullptr;
            ipv6 = nullptr;
        } else {
            gateway_entry_fields(entry, v6Form, &host, &description, &ipv6);
        }
        // Internal gateways get fixed values: priority 1, internal and not manual. Unlike for
        // external ones, no "priority", "manual" or "priority-rule" tag is read.
        if (gateway->SetData(host, description, 1, true, false, ipv6, v6Form) != 0) {
            KOV_ERROR("Failed to set internal gateway data\n");
            failed = true;
            return;
        }
        if (gateway->m_pVecIpV4List)
            for_each_named(kov_obj_get_value(entry, "source-ip-v4"), "member", [&](kov_obj* m) {
                if (m->text)
                    gateway->m_pVecIpV4List->emplace_back(m->text);
            });
        if (gateway->m_pVecIpV6List)
            for_each_named(kov_obj_get_value(entry, "source-ip-v6"), "member", [&](kov_obj* m) {
                if (m->text)
                    gateway->m_pVecIpV6List->emplace_back(m->text);
            });
        m_internalGateways.push_back(std::move(gateway));
        ++m_nIntGateways;
    });
    if (failed)
        return -1;
    // Spare entries that internal discovery fills from DHCP options.
    size_t spare = m_pVecOptCodeList ? m_pVecOptCodeList->size() : 0;
    for (size_t i = 0; i < spare; ++i)
        m_internalGateways.push_back(std::make_unique<CKovCfgGateway>());
    // m_nIntGateways counts the configured gateways at the front, while this is the length with
    // the spares. Two gateways and three option codes give 2 and 5, so code that walks up to the
    // array length also meets entries without a host.
    m_nIntArrayLen = static_cast<int>(m_internalGateways.size());
    return 0;
}

int CKovPortalCfg::ParseCertificates(const kov_obj* root) {
    // Handled before client-cert because the fallback below depends on whether this element
    // supplied a certificate. When the element is present, both its PEM text and its passphrase
    // are required.
    if (kov_obj* lmx = kov_obj_get_value(root, "lmx-client-cert")) {
        const char* pem = config_text(lmx, "pem");
        if (!pem || m_lmxClientCert.SetPem(pem) != 0) {
            KOV_ERROR("Failed to set lmx-client-cert PEM buffer\n");
            return -1;
        }
        if (set_cert_passphrase(m_lmxClientCert, lmx) != 0) {
            KOV_ERROR("Failed to set lmx-client-cert passphrase\n");
            return -1;
        }
        m_bLmxCertAvailable = true;
        m_bLmxCertFromLmxElement = true;
    } else {
        m_bLmxCertAvailable = false;
        m_bLmxCertFromLmxElement = false;
        KOV_DUMP("Optional lmx-client-cert does not exist\n");
    }

    // Read through the attribute lookup, so an override set with SetAttrValue wins over the parsed
    // text. The parsed value is found because ParseConfig copied the agent-config children before
    // it called ParseConfigExtra.
    const char* lmxLog = GetAttrValueInternal("lmx-log");
    m_bLmxLog = lmxLog && strcmp(lmxLog, "yes") == 0;
    KOV_DEBUG("LMX log is %s\n", m_bLmxLog ? "enabled" : "disabled");

    if (kov_obj* cert = kov_obj_get_value(root, "client-cert")) {
        const char* pem = config_text(cert, "pem");
        if (!pem || m_clientCert.SetPem(pem) != 0) {
            KOV_ERROR("Failed to set client-cert PEM buffer\n");
            return -1;
        }
        if (set_cert_passphrase(m_clientCert, cert) != 0) {
            KOV_ERROR("Failed to set client-cert passphrase\n");
            return -1;
        }
        // With LMX logging on and no certificate of its own, the portal client certificate serves
        // instead. m_bLmxCertFromLmxElement stays false in that case, which tells the two sources
        // apart; the certificate itself is in m_clientCert, not in m_lmxClientCert.
        if (m_bLmxLog && !m_bLmxCertAvailable) {
            m_bLmxCertAvailable = true;
            KOV_DEBUG("LMX client cert is set using portal client-cert field\n");
        }
    } else {
        KOV_DEBUG("Optional client-cert does not exist\n");
    }

    kov_obj* agentConfig = kov_obj_get_value(root, "agent-config");
    // This tag is not in kAgentConfigKeys; its members are joined with commas and stored here.
    // When it is absent no attribute is added, unlike the enforcer lists, which are stored as "".
    if (kov_obj* servers = kov_obj_get_value(agentConfig, "diagnostic-servers")) {
        CString joined;
        for_each_named(servers, "member", [&joined](kov_obj* m) { append_listed(joined, m->text); });
        AddCfgAttribute("diagnostic-servers", joined.c_str());
        KOV_DEBUG("Diagnostic servers list is %s\n", kov_log_text(joined.c_str()).c_str());
    } else {
        KOV_DUMP("Diagnostic servers list is not defined.\n");
    }

    kov_obj* rootCa = kov_obj_get_value(root, "root-ca");
    int count = count_named(rootCa, "entry");
    if (count == 0) {
        KOV_DEBUG("Optional root-ca does not exist\n");
        return 0;
    }
    bool failed = false;
    for_each_named(rootCa, "entry", [&](kov_obj* entry) {
        if (failed)
            return;
        auto ca = std::make_unique<CKovRootCA>();
        ca->SetName(entry->text);
        // SetName reports nothing, so a failed copy shows as text without a stored name. An entry
        // with no text at all passes and stays unnamed.
        if (entry->text && !ca->m_name) {
            KOV_ERROR("Failed to dup name\n");
            KOV_ERROR("Failed to set root-ca name: %s\n", kov_log_text(entry->text).c_str());
            failed = true;
            return;
        }
        const char* pem = config_text(entry, "cert");
        if (!pem || ca->SetPem(pem) != 0) {
            KOV_ERROR("Failed to set root-ca cert: %s\n", kov_log_text(entry->text).c_str());
            failed = true;
            return;
        }
        const char* install = config_text(entry, "install-in-cert-store");
        ca->m_installInCertStore = install && strcmp(install, "yes") == 0;
        if (ca->m_installInCertStore)
            KOV_DUMP("Need to import %d CA into store.\n", m_nRootCAs);
        m_rootCAs.push_back(std::move(ca));
        ++m_nRootCAs;
    });
    if (failed)
        return -1;
    // Set after the whole list was accepted; on an empty list or a bad entry the flag keeps the
    // false from Clear().
    m_bRootCAPresent = true;
    return 0;
}

// Hashes host, description, priority and manual flag of the external gateways and then of the
// internal ones, in list order. Adding a field or changing the order gives another digest for the
// same configuration. An empty text and an absent one contribute nothing and so count as equal.
void CKovPortalCfg::ComputeGatewayDigest() {
    kov_md5_ctx context;
    kov_md5_init(&context);
    auto add = [&context](const CKovCfgGateway& gateway) {
        if (gateway.GetHost() && gateway.GetHost()[0])
            kov_md5_update(&context, gateway.GetHost(), strlen(gateway.GetHost()));
        if (gateway.GetDescription() && gateway.GetDescription()[0])
            kov_md5_update(&context, gateway.GetDescription(), strlen(gateway.GetDescription()));
        md5_int32(&context, gateway.m_iPriority);
        md5_int32(&context, gateway.bManual ? 1 : 0);
    };
    for (int i = 0; i < m_nExtGateways; ++i)
        add(*m_externalGateways[static_cast<size_t>(i)]);
    // The limit is the filled count and not the vector's size, so the spare entries stay out of
    // the digest.
    for (int i = 0; i < m_nIntGateways; ++i)
        add(*m_internalGateways[static_cast<size_t>(i)]);
    kov_md5_final(&context, m_gatewayDigest);
}

// One index runs over both lists, internal gateways first, the reverse of the digest order. With 2
// internal and 3 external gateways, 0 and 1 are internal, 2 is the first external, 4 the last, and
// 5 gives null. The object stays owned by its list, so the pointer ends with the next Clear().
const CKovCfgGateway* CKovPortalCfg::GetGatewayEntry(int i) const {
    if (i < 0)
        return nullptr;
    if (i < m_nIntGateways)
        return m_internalGateways[static_cast<size_t>(i)].get();
    i -= m_nIntGateways;
    return i < m_nExtGateways ? m_externalGateways[static_cast<size_t>(i)].get() : nullptr;
}

// Returns -1 as well when no policy text is held, for instance because the configuration had no
// hip-collection. The level is tested first so that the policy is not split into log rows when
// debug output is off.
int CKovPortalCfg::SerializeHipPolicy() const {
    const char* policy = m_hipPolicy.Get();
    if (!policy)
        return -1;
    if (kov_log_enabled(KOV_LEVEL_DEBUG)) {
        KOV_DEBUG("Write HIP policy:\n");
        kov_log_xml_rows(policy);
    }
    if (!kov_write_text_to_file("HipPolicy.dat", 0, policy)) {
        KOV_ERROR("Failed to save hip policy to file %s.\n", "HipPolicy.dat");
        return -1;
    }
    KOV_DEBUG("Saved hip policy to file %s.\n", "HipPolicy.dat");
    return 0;
}

// Returns a copy, so later parses do not change what the caller holds. A null or unknown name
// gives an event called "invalid-vpn-event"; callers tell it by that name, as there is no null
// result.
CKovPortalCfgVpnEvent CKovPortalCfg::GetVpnEvent(const char* name) const {
    if (name) {
        if (strcmp(name, "pre-vpn-connect") == 0)
            return m_preVpnConnect;
        if (strcmp(name, "post-vpn-connect") == 0)
            return m_postVpnConnect;
        if (strcmp(name, "pre-vpn-disconnect") == 0)
            return m_preVpnDisconnect;
    }
    CKovPortalCfgVpnEvent invalid;
    invalid.m_strName = "invalid-vpn-event";
    if (!name)
        KOV_ERROR("Invalid parameter. Vpn event name is NULL\n");
    else
        KOV_ERROR("Invalid vpn event %s\n", name);
    return invalid;
}

CString CKovPortalCfg::GetHipPolicyText() const {
    return CString(m_hipPolicy.Get() ? m_hipPolicy.Get() : "");
}

CString CKovPortalCfg::GetAgentUiText() const {
    // The copy is made while the lock is held, so WipeAgentUiText cannot release the buffer in the
    // middle of it.
    std::shared_lock lock(m_textLock);
    return CString(m_agentUi.Get() ? m_agentUi.Get() : "");
}

CString CKovPortalCfg::GetAgentConfigText() const {
    return CString(m_agentConfig.Get() ? m_agentConfig.Get() : "");
}

// Drops the kept XML, after which GetAgentUiText returns "" until another parse prints it again.
// Values already taken from it, such as m_bCanSavePassword, stay.
void CKovPortalCfg::WipeAgentUiText() {
    std::unique_lock lock(m_textLock);
    m_agentUi.Free();
}

void CKovPortalCfg::SetPortalAddress(const char* address) {
    // Exclusive, because the buffer is rewritten in place and GetPortalAddress must not copy a
    // half-written address. Null is stored as an empty address.
    std::unique_lock lock(m_textLock);
    kov_strlcpy(m_szPortalAddress, address ? address : "", sizeof m_szPortalAddress);
}

CString CKovPortalCfg::GetPortalAddress() const {
    std::shared_lock lock(m_textLock);
    return CString(m_szPortalAddress);
}

void CKovPortalCfg::SetAutoProxyPac(const char* pac) {
    std::unique_lock lock(m_textLock);
    m_strAutoProxyPac = pac ? pac : "";
}

CString CKovPortalCfg::GetAutoProxyPac() const {
    std::shared_lock lock(m_textLock);
    // The return value is built before the lock is released, so a concurrent SetAutoProxyPac
    // cannot change the string during the copy.
    return m_strAutoProxyPac;
}

// Checks characters, not structure: ASCII letters, digits and the listed signs pass. "host:443"
// and a bracketed IPv6 literal are accepted, while a slash, a space, "@" or a non-ASCII byte is
// refused. Null is refused, but an empty string passes because the loop finds nothing to object
// to.
bool kov_is_valid_portal_address(const char* address) {
    if (!address)
        return false;
    for (const char* p = address; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && !strchr("$()+-.:[]^_", c))
            return false;
    }
    return true;
}

// Whole strings are compared, so "tcp-udp" does not match the longer value that begins with it and
// the order of the tests does not matter. Null and unknown texts share the result 0.
int ParseTrafficEnforcement(const char* text) {
    if (!text)
        return 0;
    if (strcmp(text, "tcp-udp-with-tunnel-address-type") == 0)
        return 1;
    if (strcmp(text, "tcp-udp") == 0)
        return 2;
    if (strcmp(text, "all") == 0)
        return 3;
    return 0;
}
