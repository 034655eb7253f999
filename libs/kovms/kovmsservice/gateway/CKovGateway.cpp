// The gateway session record: life cycle, copies, the portal entry, users,
// the enciphered cookie and the small questions about the session.
#include "gateway/CKovGateway.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <openssl/crypto.h>

#include "config/CKovCfgGateway.h"
#include "gateway/kov_gateway_record_host.h"
#include "CTranslate.h"
#include "kov_cred_text.h"
#include "kov_log.h"
#include "kov_util.h"
#include "kov_wipe_free.h"

namespace {

// Copies a URL-encoded text into out (size bytes) and, when it must be cut,
// cuts before an escape it would split ("%2" never ends the copy).
void copy_encoded(char* out, size_t size, const char* text) {
    if (!out || size == 0)
        return;
    // With room for 5 bytes, "ab%20c" is first copied as "ab%2"; the '%' second from the end shows
    // a split escape, and the result is "ab". With room for 4 it is "ab%", which also becomes
    // "ab". With room for 6, "ab%20" stays, since its escape is whole.
    kov_strlcpy(out, text ? text : "", size);
    size_t length = std::strlen(out);
    // A text that fitted is left alone, even when it ends in '%': only a cut can split an escape.
    if (!text || std::strlen(text) == length)
        return;
    if (length >= 1 && out[length - 1] == '%')
        out[length - 1] = '\0';
    else if (length >= 2 && out[length - 2] == '%')
        out[length - 2] = '\0';
}

// URL-encodes text into out (size bytes), cut before a split escape.
void encode_into(char* out, size_t size, const char* text) {
    const std::string encoded = kov_url_encoded(text);
    copy_encoded(out, size, encoded.c_str());
}

char* dup_or_null(const char* text) {
    return text ? kov_strdup(text) : nullptr;
}

}  // namespace

CKovGateway::CKovGateway() {
    static std::once_flag logged;
    // Logged once per process, however many gateway records are made.
    std::call_once(logged, [] { KOV_DEBUG("use ssl version %s\n", OpenSSL_version(OPENSSL_VERSION)); });
}

CKovGateway::CKovGateway(IKovGatewayRecordHost* service, const char* host) : CKovGateway() {
    m_host = service;
    // The two texts are separate allocations because each is freed on its own. A null or empty
    // host leaves both null.
    if (host && host[0]) {
        m_pszHost = kov_strdup(host);
        m_pszConfiguredHost = kov_strdup(host);
    }
}

CKovGateway::~CKovGateway() {
    kov_wipe_bytes(m_szAuthCookie, sizeof m_szAuthCookie);
    kov_wipe_bytes(m_encAuthCookie, sizeof m_encAuthCookie);
    kov_wipe_bytes(m_encPassword, sizeof m_encPassword);
    if (!m_encProxy.empty())
        kov_wipe_bytes(m_encProxy.data(), m_encProxy.size());
    // After a shallow Clone() the text pointers belong to the source, so freeing them here as well
    // would free them twice.
    if (!m_bHandedOver)
        FreeOwnedTexts();
}

void CKovGateway::FreeOwnedTexts() {
    // Each pointer in the list is set to null after the delete, so a second call finds nothing to
    // free there.
    for (char** text : {&m_pszHost, &m_pszServerName, &m_pszRemoteHost, &m_pszHipNotification, &m_pszJnlpArg2,
                        &m_pszPortal, &m_pszConfiguredHost, &m_pszIPv6Host, &m_pszIPv6HostBracketed,
                        &m_pszIPv4Address, &m_pszIPv6Address}) {
        delete[] *text;
        *text = nullptr;
    }
    // The configuration answer carries keys.
    WipeAndFreeString(&m_pszConfig);
}

void CKovGateway::CopyState(const CKovGateway& source, bool keepDescription) {
    char description[KOV_GW_DESCRIPTION_SIZE];
    // The description is part of the state that the assignment below overwrites, so keeping it
    // takes a copy on the stack.
    if (keepDescription)
        std::memcpy(description, m_szDescription, sizeof description);
    ClearAuthCookie();
    // Assigns the KovGatewayState part only; the callers see to the owned text pointers
    // themselves, by copying or by sharing.
    static_cast<KovGatewayState&>(*this) = source;
    if (keepDescription)
        std::memcpy(m_szDescription, description, sizeof m_szDescription);
}

bool CKovGateway::Clone(const CKovGateway& source, bool keepDescription, bool deep) {
    if (&source == this)
        return true;
    // Texts first, state second: copying the texts is the step that can fail, and on failure the
    // state is not touched either. The comma expression only turns the void CopyState() into true.
    if (deep)
        return CopyOwnedTexts(source) && (CopyState(source, keepDescription), true);
    if (!m_bHandedOver)
        FreeOwnedTexts();
    CopyState(source, keepDescription);
    // From here both objects point to the same buffers, so the source must outlive this object's
    // use of them.
    m_pszJnlpArg2 = source.m_pszJnlpArg2;
    m_pszHost = source.m_pszHost;
    m_pszPortal = source.m_pszPortal;
    m_pszServerName = source.m_pszServerName;
    m_pszHipNotification = source.m_pszHipNotification;
    m_pszConfig = source.m_pszConfig;
    m_pszRemoteHost = source.m_pszRemoteHost;
    m_pszConfiguredHost = source.m_pszConfiguredHost;
    m_pszIPv4Address = source.m_pszIPv4Address;
    m_pszIPv6Host = source.m_pszIPv6Host;
    m_pszIPv6HostBracketed = source.m_pszIPv6HostBracketed;
    m_pszIPv6Address = source.m_pszIPv6Address;
    // Marks the texts as borrowed: the destructor and a later Clone() then drop the pointers
    // without freeing them.
    m_bHandedOver = 1;
    return true;
}

// Copies of the source's owned texts, all or none: on failure this object's
// texts are unchanged and false comes back.
bool CKovGateway::CopyOwnedTexts(const CKovGateway& s) {
    struct Slot {
        char** target;
        const char* text;
        char* copy = nullptr;
    };
    // Each slot pairs a member to replace with the text to copy. No member changes until all
    // copies exist.
    std::vector<Slot> slots = {
        {&m_pszJnlpArg2, s.m_pszJnlpArg2},
        {&m_pszHost, s.m_pszHost},
        {&m_pszPortal, s.m_pszPortal},
        {&m_pszHipNotification, s.m_pszHipNotification},
        {&m_pszConfig, s.m_pszConfig},
        {&m_pszRemoteHost, s.m_pszRemoteHost},
        {&m_pszConfiguredHost, s.m_pszConfiguredHost},
        {&m_pszIPv6Host, s.m_pszIPv6Host},
        {&m_pszIPv6HostBracketed, s.m_pszIPv6HostBracketed},
        // Derived ones: the server name from the host, the address texts
        // from the configured host and the bracketed IPv6 host.
        {&m_pszServerName, s.m_pszHost},
        {&m_pszIPv4Address, s.m_pszConfiguredHost},
        {&m_pszIPv6Address, s.m_pszIPv6HostBracketed},
    };
    bool ok = true;
    for (Slot& slot : slots) {
        // A text the source lacks keeps a null copy, and the last loop stores that null, so this
        // object's old text does not survive a successful copy.
        if (!slot.text)
            continue;
        slot.copy = kov_strdup(slot.text);
        if (!slot.copy) {
            KOV_ERROR("Failed to allocate memory. returns FALSE.\n");
            ok = false;
            break;
        }
    }
    if (!ok) {
        // The copies already made are wiped and not just deleted, since the one of m_pszConfig may
        // carry keys.
        for (Slot& slot : slots)
            WipeAndFreeString(&slot.copy);
        return false;
    }
    // Only now, with nothing left that can fail, are the old texts given up; borrowed ones are
    // left to their owner.
    if (!m_bHandedOver)
        FreeOwnedTexts();
    m_bHandedOver = 0;
    for (Slot& slot : slots)
        *slot.target = slot.copy;
    return true;
}

bool CKovGateway::FullClone(const CKovGateway& source) {
    if (&source == this)
        return true;
    // Replaces the description as well and makes copies of the texts, so the source may go away
    // afterwards.
    return Clone(source, false, true);
}

void CKovGateway::CopyHipStateFrom(const CKovGateway& other) {
    // Needed because the text is deleted before the other object's is duplicated; on the same
    // object that would read freed memory.
    if (&other == this)
        return;
    delete[] m_pszHipNotification;
    m_pszHipNotification = dup_or_null(other.m_pszHipNotification);
    // Assigns the HIP part of the record alone; the rest of the session stays as it is.
    static_cast<KovGatewayHipState&>(*this) = other;
}

int CKovGateway::ParseCfg(const CKovCfgGateway* entry, bool resolve) {
    if (!entry) {
        KOV_ERROR("Invalid parameter for ParseCfg\n");
        return 0;
    }
    m_nPriority = entry->m_iPriority;
    m_nOrigPriority = entry->m_iPriority;
    m_bManual = entry->bManual ? 1 : 0;
    kov_strlcpy(m_szDescription, entry->GetDescription() ? entry->GetDescription() : "", sizeof m_szDescription);

    // Emptied first, so that an entry without a host or an IPv6 address leaves null here and not
    // the text of an earlier entry.
    for (char** text : {&m_pszHost, &m_pszConfiguredHost, &m_pszIPv6Host, &m_pszIPv6HostBracketed}) {
        delete[] *text;
        *text = nullptr;
    }
    if (entry->GetHost() && entry->GetHost()[0]) {
        m_pszHost = kov_strdup(entry->GetHost());
        m_pszConfiguredHost = kov_strdup(entry->GetHost());
    }
    // The entry keeps its IPv6 address both plain and in brackets.
    std::string ipv6 = entry->GetIPv6();
    // Reduces a bracketed form to the bare one: for "[abc]" the closing bracket is at 4, so 3
    // characters from position 1 give "abc". Without a closing bracket the rest after "[" is
    // taken.
    if (!ipv6.empty() && ipv6.front() == '[') {
        size_t close = ipv6.find(']');
        ipv6 = ipv6.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    if (!ipv6.empty()) {
        m_pszIPv6Host = kov_strdup(ipv6.c_str());
        // Built from the bare form, so the text has exactly one pair of brackets whichever form
        // the entry supplied.
        m_pszIPv6HostBracketed = kov_strdup(("[" + ipv6 + "]").c_str());
    }
    // An entry without a host name goes by its bare IPv6 address: at once when m_bUseIpv6 is set,
    // otherwise through the last fallback, as the configured host is then null too.
    if (!m_pszHost || !m_pszHost[0]) {
        delete[] m_pszHost;
        m_pszHost = (m_bUseIpv6 && m_pszIPv6Host && m_pszIPv6Host[0]) ? kov_strdup(m_pszIPv6Host)
                                                                       : dup_or_null(m_pszConfiguredHost);
        if (!m_pszHost && m_pszIPv6Host)
            m_pszHost = kov_strdup(m_pszIPv6Host);
    }

    if (resolve) {
        // Asked only here because the answer compares the description and host set above.
        bool preferred = IsPreferredGateway();
        if (preferred)
            KOV_DEBUG("Process for preferred gateway\n");
        // Priority 0 marks a manual-only gateway, whose host is not processed unless it is the
        // preferred one.
        if (m_nPriority != 0 || preferred)
            ProcessGatewayItemHost();
        else
            KOV_DUMP("Skip ProcessGatewayItemHost for manual only gateway %s\n", GetHost());
        // The test for ']' at index 1 catches "[]", a bracketed address with nothing inside.
        bool noIpv6 = !m_pszIPv6Address || !m_pszIPv6Address[0] || m_pszIPv6Address[1] == ']';
        // IPv6 is used when there is such an address and either m_bUseIpv6 was already set or no
        // IPv4 address exists. With both addresses the flag keeps its value; with IPv6 alone it
        // becomes 1; without IPv6 it becomes 0.
        m_bUseIpv6 = (noIpv6 || (!m_bUseIpv6 && m_pszIPv4Address)) ? 0 : 1;
    } else {
        KOV_DUMP("Skip ProcessGatewayItemHost for gateway %s\n", GetHost());
    }
    return 0;
}

bool CKovGateway::IsPreferredGateway() const {
    if (!m_host)
        return false;
    CString name = m_host->GatewayChoice().PreferredName();
    // A preferred name decides alone: if it differs from the description, the preferred address is
    // not looked at.
    if (!name.IsEmpty())
        return name == m_szDescription;
    const CString address = m_host->GatewayChoice().PreferredAddress();
    // Without this test an empty preference would match a gateway whose m_szRemoteHostV6 is empty.
    if (address.IsEmpty())
        return false;
    return (m_pszHost && address == m_pszHost) || address == m_szRemoteHostV6;
}

void CKovGateway::UpdateUserName(const char* user, const char* userRaw) {
    if (!user) {
        KOV_ERROR("Invalid parameter for UpdateUserName().\n");
        return;
    }
    if (!userRaw) {
        KOV_ERROR("Invalid parameter userNameRaw for UpdateUserName().\n");
        // Without a raw name the given one serves as both, so the raw field then holds the text in
        // its encoded form.
        userRaw = user;
    }
    KOV_DEBUG("Update user name from %s to %s\n", m_userName, user);
    // user is expected URL-encoded already: it is cut with regard to escapes but not encoded here.
    // The raw name has no escapes to protect and is cut plainly.
    copy_encoded(m_userName, sizeof m_userName, user);
    kov_strlcpy(m_szUserNameRaw, userRaw, sizeof m_szUserNameRaw);
}

void CKovGateway::UpdateDomainName(const char* domain, const char* domainRaw) {
    if (!domain || !domainRaw) {
        KOV_ERROR("Invalid parameter for UpdateDomainName().\n");
        return;
    }
    // This marker is how a caller clears the domain; a null argument leaves the old domain in
    // place. With the marker, domainRaw is ignored.
    if (std::strcmp(domain, "(empty_domain)") == 0) {
        m_szDomain[0] = '\0';
        m_szDomainRaw[0] = '\0';
        return;
    }
    copy_encoded(m_szDomain, sizeof m_szDomain, domain);
    kov_strlcpy(m_szDomainRaw, domainRaw, sizeof m_szDomainRaw);
}

void CKovGateway::SetCCUsername(const char* ccUserName) {
    if (!ccUserName) {
        KOV_ERROR("Invalid parameter for pcszCcusername()\n");
        return;
    }
    char domain[256] = {};
    char user[256] = {};
    kov_split_domain_user(ccUserName, domain, user);
    kov_strlcpy(m_szDomainRaw, domain, sizeof m_szDomainRaw);
    kov_strlcpy(m_szCCUserNameRaw, user, sizeof m_szCCUserNameRaw);
    // Encoded from the stored raw fields and not from the split buffers, so both forms describe
    // the same name even when the raw one was cut.
    encode_into(m_szCCUserName, sizeof m_szCCUserName, m_szCCUserNameRaw);
    encode_into(m_szDomain, sizeof m_szDomain, m_szDomainRaw);
    // From now on SetGatewayUserCredential() leaves the names alone and takes only the password.
    bUseCCUser = 1;
    KOV_DEBUG("ccusername = %s, ccusernameraw=%s\n", m_szCCUserName, m_szCCUserNameRaw);
}

int CKovGateway::SetGatewayUserCredential(int userType) {
    if (!m_host)
        return 0;
    // 0: single sign-on, the logged-on user with the SSO password; 1: the
    // logged-on user with the password given; 2: the saved credential.
    KovGatewayCredentialSource source;
    // source is filled only by a successful lookup, so nothing may be read from it before this
    // check has passed.
    if (userType > KOV_GW_CREDENTIAL_SAVED || !kov_gateway_credential_source(*m_host, userType, source)) {
        KOV_ERROR("Unknown user type %d\n", userType);
        KOV_ERROR("Unknown user type %d\n", userType);
        m_nEncryptedPasswordLen = 0;
        return 0;
    }
    const std::vector<unsigned char>* slot = source.passwordSlot;
    const char* userRaw = source.userRaw;
    const char* domainRaw = source.domainRaw;
    const char* user = source.user;
    const char* domain = source.domain;
    if (bUseCCUser) {
        KOV_DEBUG("Skip setting user because ccUser is used\n");
    } else {
        kov_strlcpy(m_szUserNameRaw, userRaw, sizeof m_szUserNameRaw);
        kov_strlcpy(m_szDomainRaw, domainRaw, sizeof m_szDomainRaw);
        copy_encoded(m_userName, sizeof m_userName, user);
        copy_encoded(m_szDomain, sizeof m_szDomain, domain);
    }
    // Wiped before the size check, so a refused password does not leave the previous one behind.
    kov_wipe_bytes(m_encPassword, sizeof m_encPassword);
    // A password too long for the buffer is refused whole, not cut, and the length 0 says that
    // none is held.
    if (slot->size() > sizeof m_encPassword) {
        KOV_ERROR("m_nEncryptedPasswordLen is %d which is great than buffer size %u\n",
                  static_cast<int>(slot->size()), static_cast<unsigned>(sizeof m_encPassword));
        m_nEncryptedPasswordLen = 0;
        return 0;
    }
    // An empty slot is a success: the length is 0 and the result still 1.
    m_nEncryptedPasswordLen = static_cast<int32_t>(slot->size());
    if (!slot->empty())
        std::memcpy(m_encPassword, slot->data(), slot->size());
    return 1;
}

bool CKovGateway::GetAuthCookie(KovPlainCookie& out) const {
    // Wiped up front, so no false return leaves the caller with an earlier cookie.
    out.Wipe();
    if (m_nAuthCookieLen <= 0)
        return false;
    if (!m_host || !m_host->Credentials().Decipher(out.text, sizeof out.text, m_encAuthCookie, m_nAuthCookieLen)) {
        KOV_ERROR("Failed to get password.\n");
        // A failed deciphering may have written part of the text.
        out.Wipe();
        return false;
    }
    // A cookie that deciphers to an empty text counts as none.
    return out.text[0] != '\0';
}

int CKovGateway::SetAuthCookie(const char* cookie) {
    // The old cookie goes first, so a null cookie clears it and a failed call does not leave it in
    // use. The result is 0 in both cases.
    kov_wipe_bytes(m_encAuthCookie, sizeof m_encAuthCookie);
    m_nAuthCookieLen = 0;
    if (!cookie || !m_host)
        return 0;
    // Capacity on the way in, bytes written on the way out; the range is checked before the length
    // is kept, because GetAuthCookie() relies on it.
    int length = static_cast<int>(sizeof m_encAuthCookie);
    if (m_host->Credentials().Encipher(cookie, m_encAuthCookie, &length) != 1 || length < 0 ||
        length > static_cast<int>(sizeof m_encAuthCookie)) {
        kov_wipe_bytes(m_encAuthCookie, sizeof m_encAuthCookie);
        return 0;
    }
    m_nAuthCookieLen = length;
    return 1;
}

void CKovGateway::ClearAuthCookie() {
    // Covers the plain buffer only: the enciphered cookie stays, and GetAuthCookie() can still
    // return it.
    kov_wipe_bytes(m_szAuthCookie, sizeof m_szAuthCookie);
    std::memset(m_szAuthCookie, 0, sizeof m_szAuthCookie);
}

bool CKovGateway::IsServerCertVerified() const {
    // The chain and the name must both have been verified, and in FIPS-CC mode compliance as well.
    // All needed bits must be set together, and a failed connection overrules them. Without a host
    // object the FIPS bit is not asked for.
    const uint32_t needed = KOV_GW_CERT_CHAIN_VERIFIED | KOV_GW_CERT_NAME_MATCHES |
                            (m_host && m_host->Mode().FipsCcActive() ? uint32_t{KOV_GW_CERT_FIPS_COMPLIANT} : 0u);
    return (m_nCertFlags & KOV_GW_CERT_CONNECT_FAILED) == 0 && (m_nCertFlags & needed) == needed;
}

int CKovGateway::GetGatewayUserType() const {
    // The order is the precedence: a session with both Kerberos and SSO is 3. These numbers are
    // not the userType of SetGatewayUserCredential(), where single sign-on is 0 and not 1.
    if (m_bKerberos)
        return 3;
    if (bUseCCUser)
        return 2;
    if (m_bSso)
        return 1;
    if (IsSamlAuth())
        return 4;
    if (IsCasAuth())
        return 7;
    return 0;
}

void CKovGateway::GetAuthMethodSrc() {
    // The certificate pair is set apart from the method pair below, so a CC user with SSO is
    // reported as "cert" together with "credential" and "SSO". The fields point to literals and
    // are not freed.
    if (bUseCCUser) {
        m_pszCertAuth = "cert";
        m_pszCertStore = "user store";  // the machine store is not asked on this platform
    } else {
        m_pszCertAuth = nullptr;
        m_pszCertStore = nullptr;
    }
    if (m_bKerberos) {
        m_pszAuthMethod = "kerberos";
        m_pszAuthSrc = "kerberos";
    } else if (m_bSso) {
        m_pszAuthMethod = "credential";
        m_pszAuthSrc = "SSO";
    } else if (IsSamlAuth()) {
        m_pszAuthMethod = "saml";
        m_pszAuthSrc = "IDP";
    } else {
        m_pszAuthMethod = "credential";
        if (m_bAuthApi)
            m_pszAuthSrc = "RSA";
    }
    KOV_DEBUG("Gateway auth method: %s, auth src: %s\n", m_pszAuthMethod ? m_pszAuthMethod : "",
              m_pszAuthSrc ? m_pszAuthSrc : "");
}

void CKovGateway::SetProxy(const ProxyParams* proxy) {
    // The previous proxy is dropped before anything else, so when the new one is not in use or
    // cannot be enciphered, the gateway has none.
    if (!m_encProxy.empty())
        kov_wipe_bytes(m_encProxy.data(), m_encProxy.size());
    m_encProxy.clear();
    if (!kov_proxy_in_use(proxy))
        return;
    CTranslate cipher;
    // The 64 extra bytes leave room for a cipher text longer than the structure.
    std::string out(sizeof(ProxyParams) + 64, '\0');
    int length = static_cast<int>(out.size());
    // enc_safe reports success as 0, whereas Encipher() in SetAuthCookie() reports it as 1.
    if (cipher.enc_safe(reinterpret_cast<const unsigned char*>(proxy), sizeof(ProxyParams),
                        reinterpret_cast<unsigned char*>(out.data()), &length) != 0 ||
        length <= 0 || length > static_cast<int>(out.size())) {
        KOV_ERROR("Cannot keep the proxy of gateway %s\n", GetHost());
        return;
    }
    // Cut to the real length, because GetProxy() passes the string's size as the length of the
    // cipher text.
    out.resize(static_cast<size_t>(length));
    m_encProxy = std::move(out);
}

bool CKovGateway::GetProxy(ProxyParams& out) const {
    std::memset(&out, 0, sizeof out);
    if (m_encProxy.empty())
        return false;
    CTranslate cipher;
    unsigned char plain[sizeof(ProxyParams) + 64] = {};
    int length = static_cast<int>(sizeof plain);
    // The plain text must be exactly one ProxyParams long; any other length is refused, and out
    // stays all zero.
    bool ok = cipher.dec_safe(reinterpret_cast<const unsigned char*>(m_encProxy.data()),
                              static_cast<int>(m_encProxy.size()), plain, &length) == 0 &&
              length == static_cast<int>(sizeof(ProxyParams));
    if (ok)
        std::memcpy(&out, plain, sizeof out);
    // Wiped on failure too, since the buffer may hold the proxy password.
    kov_wipe_bytes(plain, sizeof plain);
    // The structure comes back as raw bytes, so the terminators are forced before the fields are
    // read as texts.
    out.host[sizeof out.host - 1] = '\0';
    out.user[sizeof out.user - 1] = '\0';
    out.password[sizeof out.password - 1] = '\0';
    return ok && kov_proxy_in_use(&out);
}
