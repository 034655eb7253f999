// Split tunnelling by application and domain: the control manager's tables
// of domain rules, learned aliases (CNAMEs) and enforcer exceptions, built
// from the tunnel configuration and asked by the DNS code whether a name is
// on a list.
//
// Every reader and every writer holds m_csCname: the DNS code asks from the
// packet callbacks while a connect or stop rebuilds the tables. Answers are
// copies, never pointers into the tables, and the single-name index is
// rebuilt whenever its lists change, so it never names a freed entry.
#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <mutex>

#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "tunnel/kov_tunnel_host.h"
#include "tunnel/CKovMSVpn.h"
#include "tunnel/kov_dns.h"
#include "kov_log.h"
#include "kov_os_types.h"
#include "kovplatform/printable_text.h"

namespace {

constexpr uint32_t kNameIndexBuckets = 256;
constexpr uint32_t kCnameBuckets = 1024;
// With at most this many include and exclude single names together, no index is built and
// SPNameMatch scans the lists. Five include and three exclude names stay a scan; a ninth name
// brings the hash table in.
constexpr size_t kIndexThreshold = 8;
constexpr size_t kMaxExceptionItems = 40;
constexpr size_t kMaxExceptionItem = 255;

// The value of a single-name index entry.
struct NameIndexValue {
    uint16_t list;   // 1 include, 0 exclude
    uint16_t index;  // into that list's single entries
};

// Makes the key form shared by the name index and the alias table: null becomes empty, the text is
// cut at kov_sp_max_name, then lowercased. Inserts and lookups must both go through it, or a name
// differing only in case or in an overlong tail would miss its entry.
std::string lower(const char* text) {
    std::string out = text ? text : "";
    if (out.size() > kov_sp_max_name)
        out.resize(kov_sp_max_name);
    // tolower is undefined for negative values other than EOF, so a byte above 0x7F has to pass
    // through unsigned char first.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

const char* list_name(int type) {
    return type == KOV_SP_LIST_INCLUDE ? "include" : type == KOV_SP_LIST_EXCLUDE ? "exclude" : "enforcer exception";
}

// Copies the rule's whole port array, not just the first portCount entries, so the caller's buffer
// must be as large as SPDomainEntry::ports. Either output may be null.
void copy_rule(const SPDomainEntry& rule, uint16_t* ports, uint32_t* portCount) {
    if (ports)
        std::memcpy(ports, rule.ports, sizeof rule.ports);
    if (portCount)
        *portCount = rule.portCount;
}

// Takes the pointer by reference so that the member itself becomes null. Null is how the other
// methods recognise that there is no table, and it makes a second call harmless.
void free_table(kov_hash*& table) {
    if (table)
        kov_hash_free(table);
    table = nullptr;
}

}  // namespace

// Maps a list type and kind to the vector inside m_split. The pointer is only good while m_csCname
// is held, and callers dereference it without a test, so they must pass one of the three list
// types; another value gives null.
std::vector<SPDomainEntry>* CControlManager::SPList(int listType, bool wildcard) {
    switch (listType) {
    case KOV_SP_LIST_INCLUDE:
        return wildcard ? &m_split.includeWildcard : &m_split.includeSingle;
    case KOV_SP_LIST_EXCLUDE:
        return wildcard ? &m_split.excludeWildcard : &m_split.excludeSingle;
    case KOV_SP_LIST_EXCEPTION:
        return wildcard ? &m_split.exceptionWildcard : &m_split.exceptionSingle;
    default:
        return nullptr;
    }
}

// Empties the tables, wholly or in part, and brings the index into line with what remains. The
// enforcer exception lists stay in both cases; ProcessFqdnEnforcerException is what replaces them.
int CControlManager::SPCleanup(bool final) {
    std::lock_guard guard(m_csCname);
    // A partial cleanup needs all four conditions: not final, traffic enforcement configured, a
    // service present, and keepSplitTablesWhole unset. Setting that flag therefore leads to the
    // full cleanup, in which the exclude lists and the aliases go too.
    const bool partial = !final && IsTrafficEnforcementConfigured() && kovMSService &&
                         !kovMSService->TunnelLocal().keepSplitTablesWhole;
    m_split.includeSingle.clear();
    m_split.includeWildcard.clear();
    if (!partial) {
        m_split.excludeSingle.clear();
        m_split.excludeWildcard.clear();
        free_table(m_split.cnames);
        m_split.excludeCnames = 0;
    }
    // The index named include entries too: it follows what is left.
    SPBuildNameIndex();
    m_split.includeCnames = 0;
    m_split.exceptionCnames = 0;
    m_split.includeLists = false;
    m_split.excludeVideo = false;
    return 0;
}

// Rebuilds the hash index from the include and exclude single lists. The caller holds m_csCname.
// The index is optional: while it is null, SPNameMatch scans the same lists, so both the small
// case and a failed allocation still give answers.
void CControlManager::SPBuildNameIndex() {
    free_table(m_split.nameIndex);
    if (m_split.includeSingle.size() + m_split.excludeSingle.size() <= kIndexThreshold)
        return;
    m_split.nameIndex = kov_hash_init(m_memStats, kNameIndexBuckets, nullptr);
    if (!m_split.nameIndex) {
        KOV_ERROR("Cannot insert SP domain entry to hash table\n");
        return;
    }
    // Exclude entries go in last: a name on both lists is excluded.
    for (auto [list, entries] : {std::pair{1, &m_split.includeSingle}, std::pair{0, &m_split.excludeSingle}}) {
        // A position has to fit the 16-bit index field of NameIndexValue, so 0xFFFF is the last
        // one that can be stored without wrapping to a wrong rule.
        for (size_t i = 0; i < entries->size() && i <= 0xFFFF; ++i) {
            std::string& name = (*entries)[i].name;
            // The list entry itself is lowercased along with the key. The key length counts the
            // terminating NUL, and the lookup in SPNameMatch must count it as well to find the
            // entry.
            name = lower(name.c_str());
            const NameIndexValue value{static_cast<uint16_t>(list), static_cast<uint16_t>(i)};
            if (_kov_hash_insert(m_split.nameIndex, name.c_str(), static_cast<uint32_t>(name.size() + 1), &value,
                                 sizeof value) != 0)
                KOV_ERROR("Cannot insert SP domain entry to hash table\n");
        }
    }
}

// Packs each application list into one block of fixed-size records and sends it, the include list
// first. An empty list sends nothing. The caller argument only serves the log line.
void CControlManager::SPSendAppRules(const char* caller) {
    CClientConfig* config = clientConfig;
    if (!config)
        return;
    const int option = kovMSService ? kovMSService->TunnelSplitOption() : 0;
    for (const bool include : {true, false}) {
        const std::vector<CString>& apps = include ? config->m_includeApps : config->m_excludeApps;
        if (apps.empty())
            continue;
        const int type = include ? KOV_SP_PARAM_INCLUDE_APPS : KOV_SP_PARAM_EXCLUDE_APPS;
        // Record i starts at i * kov_sp_app_entry_size, so the third application sits at twice
        // that size. The block is zero-filled and the copy below stops one byte short of the
        // record, which leaves even a cut name NUL-terminated.
        std::vector<char> entries(apps.size() * kov_sp_app_entry_size, '\0');
        for (size_t i = 0; i < apps.size(); ++i) {
            const char* text = apps[i].c_str();
            // Variables only: an application name is never given to a shell.
            const bool mac = GetOsType() == KOV_OS_TYPE_MAC && (std::strchr(text, '$') || std::strchr(text, '~'));
            const bool windows = IsClientOsWindows() && std::strchr(text, '%');
            const std::string name = mac || windows ? sp_expand_app_name(text, windows) : std::string(text);
            KOV_DUMP("SP added app %s for %s rule\n", kovplatform::printable_text(name).c_str(),
                     include ? "include" : "exclude");
            std::strncpy(&entries[i * kov_sp_app_entry_size], name.c_str(), kov_sp_app_entry_size - 1);
        }
        // Tested after the names are expanded and logged, so the dump still shows them, but
        // neither the split tunnel parameters nor traffic enforcement receives the list.
        if (option == 1) {
            KOV_DEBUG("%s: include/exclude apps skipped due to split tunnel for dns only.\n", caller);
            continue;
        }
        KOV_DEBUG("call SPSetParameters to set type %d %d entries\n", type, static_cast<int>(apps.size()));
        const int length = static_cast<int>(entries.size());
        SPSetParameters(type, entries.data(), length, nullptr);
        // Traffic enforcement is given the exclude side only. Applications go under kind 1;
        // excluded addresses go under kind 2 in SPReadDomainRules and SPApplyHostsTable.
        if (!include && IsTrafficEnforcementConfigured())
            SetTrafficEnforcementParameters(1, entries.data(), length);
    }
}

// Sorts the configured texts into two paths: names go into the single or wildcard table for later
// matching, while IPv4 entries are turned into address records and sent at once, never reaching
// the tables. The caller holds m_csCname and rebuilds the name index afterwards.
void CControlManager::SPReadDomainRules(const std::vector<CString>& texts, int listType) {
    if (texts.empty())
        return;
    std::vector<SPAddressRecord> records;
    for (const CString& text : texts) {
        SPParsedEntry parsed = sp_parse_domain_entry(text.c_str());
        if (!parsed.ipv4) {
            SPList(listType, parsed.wildcard)->push_back(std::move(parsed.entry));
            continue;
        }
        if (parsed.wildcard)
            continue;  // "*10.1.2.3" names nothing
        // An address record carries one port, so an address with two ports becomes two records.
        // One that sp_address_record turns down is left out of the block.
        for (uint32_t p = 0; p < parsed.entry.portCount; ++p) {
            SPAddressRecord record{};
            if (sp_address_record(listType, parsed.entry.ports[p], 0, parsed.entry.name.c_str(), &record))
                records.push_back(record);
        }
    }
    if (!records.empty()) {
        KOV_DEBUG("call SPSetParameters to set type %d %d entries\n", listType, static_cast<int>(records.size()));
        const int length = static_cast<int>(records.size() * sizeof(SPAddressRecord));
        SPSetParameters(listType, records.data(), length, nullptr);
        if (listType == KOV_SP_LIST_EXCLUDE && IsTrafficEnforcementConfigured())
            SetTrafficEnforcementParameters(2, records.data(), length);
    }
    KOV_DEBUG("SPInit parsed %d single and %d wildcard domain entries for %s\n",
              static_cast<int>(SPList(listType, false)->size()), static_cast<int>(SPList(listType, true)->size()),
              list_name(listType));
}

// Builds the split tunnel state for a new connection: clears the tables, sends application rules,
// reads domain rules, applies the hosts file and notes the physical interface addresses. SPStart
// later adds the virtual addresses and sends the set.
int CControlManager::SPInit() {
    KOV_DEBUG("CControlManager::SPInit is entered\n");
    // The full cleanup comes before the configuration test, so without a configuration the include
    // and exclude tables are left empty rather than holding the previous connection's rules.
    SPCleanup(true);
    CClientConfig* config = clientConfig;
    if (!config)
        return 0;
    // Held to the end of the method. SPNameMatch locks m_csCname again on this same thread through
    // SPReadHostsFile, so the mutex has to be one that its owner can lock repeatedly.
    std::lock_guard guard(m_csCname);
    const int option = kovMSService ? kovMSService->TunnelSplitOption() : 0;
    if (option == 2 || (IsClientOsWindows() && kovMSService && kovMSService->TunnelSettingBool("enforce-dns", true)))
        SPSetParameters(KOV_SP_PARAM_DNS_CALLBACK, nullptr, 0,
                        reinterpret_cast<void*>(static_cast<KovDnsCallback>(&HandleDnsCallback)));
    m_split.inForce = config->IsSPEnabled();
    m_split.includeLists = !config->m_includeApps.empty() || !config->m_includeDomains.empty();
    m_split.excludeVideo = config->m_bExcludeVideo;
    SPSendAppRules("SPInit");
    SPReadDomainRules(config->m_includeDomains, KOV_SP_LIST_INCLUDE);
    SPReadDomainRules(config->m_excludeDomains, KOV_SP_LIST_EXCLUDE);
    SPBuildNameIndex();
    // The hosts file is matched against the domain tables, so this step has to follow both
    // SPReadDomainRules calls. On Linux it is skipped.
    if (GetOsType() != KOV_OS_TYPE_LINUX)
        SPReadHostsFile();

    const bool retrying = WithTunnel([](CKovMSVpn* vpn) { return vpn && vpn->IsInRetry(); });
    KOV_DEBUG("CControlManager::SPInit is called (tunnel %s in retry mode)\n", retrying ? "is" : "is not");
    // Starts from a fresh structure so that no address of an earlier tunnel is carried over. The
    // configuration's local addresses are the first choice; the steps below may replace them.
    m_split.interfaces = SPInterfaceAddresses{};
    m_split.interfaces.physicalIPv4 = config->m_localIPv4;
    std::memcpy(m_split.interfaces.physicalIPv6, config->m_localIPv6, 16);
    const bool connected = kovMSService && kovMSService->TunnelVpnStatus() == 1;
    // The address is read from the system when the configuration has none or the tunnel is
    // retrying, since the machine may have changed networks. While the service reports status 1
    // the configured value stands. A successful reading is also kept in the service's TunnelLocal.
    if ((retrying || m_split.interfaces.physicalIPv4 == 0) && !connected) {
        KOV_DEBUG("get ipv4 local address.\n");
        if (GetLocalAddress(&m_split.interfaces.physicalIPv4, nullptr) == 0 && kovMSService)
            kovMSService->TunnelLocal().learnedIPv4 = m_split.interfaces.physicalIPv4;
    }
    static const uint8_t none[16] = {};
    // Sixteen zero bytes are the unspecified address and count as no IPv6 address known. IPv6 is
    // decided apart from IPv4, so one family can be read anew while the other keeps its configured
    // value.
    if ((retrying || std::memcmp(m_split.interfaces.physicalIPv6, none, 16) == 0) && !connected) {
        KOV_DEBUG("get ipv6 local address.\n");
        if (GetLocalAddress(nullptr, m_split.interfaces.physicalIPv6) == 0 && kovMSService)
            std::memcpy(kovMSService->TunnelLocal().learnedIPv6, m_split.interfaces.physicalIPv6, 16);
    }
    return 0;
}

// When the hosts file cannot be parsed, the empty list is still passed on, so the outcome is
// simply zero records and a log line.
void CControlManager::SPReadHostsFile() {
    std::vector<KovHostsEntry> table;
    std::vector<std::pair<std::string, std::string>> hosts;
    if (CKovDns::ParseHostsFile(table))
        for (KovHostsEntry& entry : table)
            hosts.emplace_back(std::move(entry.name), std::move(entry.address));
    SPApplyHostsTable(hosts);
}

// Sends the address of each hosts file name that matches an include or exclude rule. The result
// counts records sent, not names: one name whose rule has two ports adds 2.
int CControlManager::SPApplyHostsTable(const std::vector<std::pair<std::string, std::string>>& hosts) {
    int records = 0;
    for (const auto& [name, address] : hosts) {
        // SPNameMatch reads the type as well as writing it, so it is set again for each name;
        // otherwise the answer for one name would become the question for the next.
        int type = KOV_SP_LIST_ANY;
        uint16_t ports[kov_sp_max_ports] = {};
        uint32_t count = 0;
        if (SPNameMatch(name.c_str(), &type, ports, &count, nullptr, nullptr) != 0)
            continue;
        SPAddressRecord record{};
        if (!sp_address_record(type, 0, 0xFFFFFFFFu, address.c_str(), &record))
            continue;
        // The record was built once with port 0; only its port changes from one send to the next.
        // A rule without ports sends nothing.
        for (uint32_t p = 0; p < count; ++p) {
            record.port = ports[p];
            SPSetParameters(type, &record, sizeof record, nullptr);
            if (type == KOV_SP_LIST_EXCLUDE && IsTrafficEnforcementConfigured())
                SetTrafficEnforcementParameters(2, &record, sizeof record);
            ++records;
        }
    }
    if (records)
        KOV_DEBUG("call SPSetParameters to set  %d entries from hosts file\n", records);
    else
        KOV_DEBUG("SPInit parsed 0 entries from hosts file\n");
    return records;
}

// Completes the interface addresses with the tunnel's own and sends them. It relies on the
// physical addresses SPInit stored, so SPInit has to run first. Without a configuration the stored
// set is sent unchanged.
int CControlManager::SPStart() {
    const bool retrying = WithTunnel([](CKovMSVpn* vpn) { return vpn && vpn->IsInRetry(); });
    KOV_DEBUG("SPStart is called (tunnel %s in retry mode)\n", retrying ? "is" : "is not");
    CClientConfig* config = clientConfig;
    std::lock_guard guard(m_csCname);
    SPInterfaceAddresses& a = m_split.interfaces;
    if (config) {
        in_addr ipv4{};
        a.virtualIPv4 = inet_pton(AF_INET, config->m_strTunnelIPv4.c_str(), &ipv4) == 1 ? ipv4.s_addr : 0;
        std::string ipv6 = config->m_strTunnelIPv6.c_str();
        // inet_pton does not accept a prefix length, so "2001:db8::1/64" is cut to "2001:db8::1"
        // before parsing.
        if (ipv6.find('/') != std::string::npos)
            ipv6.resize(ipv6.find('/'));
        // A failed parse need not write the output, so the field is cleared explicitly; otherwise
        // a previous virtual address could remain in it.
        if (inet_pton(AF_INET6, ipv6.c_str(), a.virtualIPv6) != 1)
            std::memset(a.virtualIPv6, 0, sizeof a.virtualIPv6);
        // Equal addresses mean the physical one cannot be told from the tunnel's, as when the
        // local address was read while the tunnel's was in place. The configuration's local
        // address is taken instead. Two zero addresses also compare equal and take this path.
        if (a.physicalIPv4 == a.virtualIPv4) {
            KOV_WARN("phy ipv4 == tunnel ipv4. retry mode %d.\n", retrying ? 1 : 0);
            a.physicalIPv4 = config->m_localIPv4;
        }
    }
    char p4[INET_ADDRSTRLEN] = {}, v4[INET_ADDRSTRLEN] = {}, p6[INET6_ADDRSTRLEN] = {}, v6[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.physicalIPv4, p4, sizeof p4);
    inet_ntop(AF_INET, &a.virtualIPv4, v4, sizeof v4);
    inet_ntop(AF_INET6, a.physicalIPv6, p6, sizeof p6);
    inet_ntop(AF_INET6, a.virtualIPv6, v6, sizeof v6);
    KOV_DEBUG("call SPSetParameters to set interface addresses, physical: %s-%s virtual: %s-%s\n", p4, p6, v4, v6);
    SPSetParameters(KOV_SP_PARAM_INTERFACES, &a, sizeof a, nullptr);
    return 0;
}

// Asks for the non-final cleanup, so with traffic enforcement configured the exclude rules and
// aliases can outlive the tunnel. The next SPInit clears them.
int CControlManager::SPStop() {
    KOV_DEBUG("SPStop is called\n");
    SPCleanup(false);
    return 0;
}

// Sends the application rules again from the current configuration without touching the domain
// tables or learned aliases.
void CControlManager::SPReapplyAppRules() {
    std::lock_guard guard(m_csCname);
    SPSendAppRules("SPReapplyAppRules");
}

// Finds the rule for a name and returns 0, or -1 with the outputs untouched. Exact names are tried
// before wildcards, and exclude before include within each kind. So a name on the include single
// list is included even when an exclude wildcard covers it.
int CControlManager::SPNameMatch(const char* name, int* type, uint16_t* ports, uint32_t* portCount, int* index,
                                 int* wildcard) {
    if (!name || !type || !ports || !portCount)
        return -1;
    std::lock_guard guard(m_csCname);
    // Fills the outputs from the matched rule. The position only has meaning together with the
    // list type and the wildcard flag, which is why SPAddCNAME asks for all three, and only until
    // that list is rebuilt.
    auto hit = [&](int listType, bool isWildcard, size_t at) {
        const SPDomainEntry& rule = (*SPList(listType, isWildcard))[at];
        *type = listType;
        copy_rule(rule, ports, portCount);
        if (index)
            *index = static_cast<int>(at);
        if (wildcard)
            *wildcard = isWildcard ? 1 : 0;
        return 0;
    };
    // On entry *type picks the question: the exception type searches the exception lists alone,
    // and other values search include and exclude alone. Exception names are not in the hash
    // index, so they are always scanned.
    if (*type == KOV_SP_LIST_EXCEPTION) {
        for (size_t i = 0; i < m_split.exceptionSingle.size(); ++i)
            if (sp_name_equal(m_split.exceptionSingle[i].name, name)) {
                KOV_DUMP("Domain name %s matches enforcer exception single domain\n", name);
                return hit(KOV_SP_LIST_EXCEPTION, false, i);
            }
        for (size_t i = 0; i < m_split.exceptionWildcard.size(); ++i)
            if (sp_name_has_suffix(name, m_split.exceptionWildcard[i].name)) {
                KOV_DUMP("Domain name %s matches ee wildcard domain\n", name);
                return hit(KOV_SP_LIST_EXCEPTION, true, i);
            }
        return -1;
    }
    if (m_split.nameIndex) {
        const std::string key = lower(name);
        const auto* value = static_cast<const NameIndexValue*>(
            kov_hash_find(m_split.nameIndex, key.c_str(), static_cast<uint32_t>(key.size() + 1)));
        // A missing entry also yields the exclude type here, but the next test checks value first,
        // so the type is used only for a real hit.
        const int listType = value && value->list == 1 ? KOV_SP_LIST_INCLUDE : KOV_SP_LIST_EXCLUDE;
        if (value && value->index < SPList(listType, false)->size()) {
            KOV_DUMP("Domain name %s matches %s single domain in hash table\n", name, list_name(listType));
            return hit(listType, false, value->index);
        }
    } else {
        // Exclude is scanned first to agree with the index, where the exclude entry for a name on
        // both lists is inserted last.
        for (int listType : {KOV_SP_LIST_EXCLUDE, KOV_SP_LIST_INCLUDE}) {
            const std::vector<SPDomainEntry>& list = *SPList(listType, false);
            for (size_t i = 0; i < list.size(); ++i)
                if (sp_name_equal(list[i].name, name)) {
                    KOV_DUMP("Domain name %s matches %s single domain\n", name, list_name(listType));
                    return hit(listType, false, i);
                }
        }
    }
    // Reached when no single name matched, with or without an index: a suffix rule cannot be found
    // by hashing the full name, so wildcards are compared one by one and the first in list order
    // wins.
    for (int listType : {KOV_SP_LIST_EXCLUDE, KOV_SP_LIST_INCLUDE}) {
        const std::vector<SPDomainEntry>& list = *SPList(listType, true);
        for (size_t i = 0; i < list.size(); ++i)
            if (sp_name_has_suffix(name, list[i].name)) {
                KOV_DUMP("Domain name %s matches %s wildcard domain\n", name, list_name(listType));
                return hit(listType, true, i);
            }
    }
    return -1;
}

// Remembers that an alias belongs to a rule, given as the type, wildcard flag and position that
// SPNameMatch returns. The alias table is created on first use and stays until a full SPCleanup.
// Positions above 0xFFFF are refused because the stored index has 16 bits.
int CControlManager::SPAddCNAME(const char* alias, int type, int wildcard, int index, uint32_t ttl) {
    if (!alias || (type != KOV_SP_LIST_INCLUDE && type != KOV_SP_LIST_EXCLUDE && type != KOV_SP_LIST_EXCEPTION) ||
        index < 0 || index > 0xFFFF)
        return -1;
    std::lock_guard guard(m_csCname);
    if (!m_split.cnames) {
        m_split.cnames = kov_hash_init(m_memStats, kCnameBuckets, nullptr);
        if (!m_split.cnames) {
            KOV_ERROR("Can't alloc CNAME hash tbl(%d).\n", static_cast<int>(kCnameBuckets));
            return -1;
        }
    }
    const std::string key = lower(alias);
    const uint32_t keyLength = static_cast<uint32_t>(key.size() + 1);
    // The flags combine the list type with the wildcard kind, the latter in bit 0x100. Comparing
    // this one value below therefore tells whether a known alias has changed list or kind.
    const uint16_t flags = sp_cname_flags(type, wildcard != 0);
    if (kov_hash_node* node = kov_hash_find_node(m_split.cnames, key.c_str(), keyLength)) {
        SPCnameValue stored{};
        if (node->value_length != sizeof stored) {
            KOV_ERROR("Found corrupted CNAME %s in hash tbl.\n", key.c_str());
        } else {
            // Copied out rather than read through a cast pointer, so nothing depends on how the
            // hash node aligns its value.
            std::memcpy(&stored, kov_hash_node_value(node), sizeof stored);
            if (stored.flags == flags) {
                KOV_DUMP("CNAME %s already existing.\n", key.c_str());
                return 0;
            }
            KOV_DUMP("CNAME %s has diff type %d-%d, %d-%d\n", key.c_str(), sp_cname_list_type(stored.flags),
                     (stored.flags & 0x100) ? 1 : 0, type, wildcard ? 1 : 0);
        }
    }
    // The last field is an absolute time in seconds: an alias learned at second 1000 with a ttl of
    // 300 is stored with 1300.
    const SPCnameValue value{flags, static_cast<uint16_t>(index), static_cast<uint32_t>(time(nullptr)) + ttl};
    if (_kov_hash_insert(m_split.cnames, key.c_str(), keyLength, &value, sizeof value) != 0) {
        KOV_ERROR("insert cname failed.\n");
        return -1;
    }
    uint32_t& count = type == KOV_SP_LIST_INCLUDE   ? m_split.includeCnames
                      : type == KOV_SP_LIST_EXCLUDE ? m_split.excludeCnames
                                                    : m_split.exceptionCnames;
    ++count;
    KOV_DUMP("Insert CNAME %s(%s).\n", key.c_str(),
             type == KOV_SP_LIST_INCLUDE ? "In" : type == KOV_SP_LIST_EXCLUDE ? "Ex" : "EE");
    return 0;
}

// Looks an alias up in two forms. With ports, portCount or index null it tells only the list type
// and wildcard flag; with all three it also copies the ports and position of the rule behind the
// alias.
int CControlManager::SPCNameMatch(const char* alias, int* type, int* wildcard, uint16_t* ports, uint32_t* portCount,
                                  int* index) {
    if (!alias || !type || !wildcard)
        return -1;
    const std::string key = lower(alias);
    std::lock_guard guard(m_csCname);
    kov_hash_node* node =
        m_split.cnames ? kov_hash_find_node(m_split.cnames, key.c_str(), static_cast<uint32_t>(key.size() + 1))
                       : nullptr;
    if (!node)
        return -1;
    SPCnameValue value{};
    if (node->value_length != sizeof value) {
        KOV_ERROR("Found corrupted CNAME %s in hash tbl.\n", key.c_str());
        return -1;
    }
    std::memcpy(&value, kov_hash_node_value(node), sizeof value);
    const int listType = sp_cname_list_type(value.flags);
    if (listType < 0)
        return -1;
    *type = listType;
    *wildcard = (value.flags & 0x100) ? 1 : 0;
    // The short form ends here, before the rule list is consulted, so it does not check that the
    // stored position still exists.
    if (!ports || !portCount || !index)
        return 0;
    KOV_DUMP("Found CNAME %s match(%s).\n", key.c_str(), list_name(listType));
    const std::vector<SPDomainEntry>& list = *SPList(listType, *wildcard != 0);
    // The alias holds a position, not a pointer, so the list may have become shorter since it was
    // learned. With three rules left, position 3 is refused. Type and wildcard are already written
    // by now, so callers must go by the return value.
    if (value.index >= list.size()) {
        KOV_ERROR("Found corrupted CNAME with invalid tbl index (%d-%d)\n", value.index,
                  static_cast<int>(list.size()));
        return -1;
    }
    copy_rule(list[value.index], ports, portCount);
    *index = value.index;
    return 0;
}

// Replaces the enforcer exception lists with those in the given text. Parsing comes before the
// lock and the clearing, so a list that fails to parse or has no items leaves the previous
// exceptions in force.
void CControlManager::ProcessFqdnEnforcerException(const char* list) {
    std::vector<std::string> items;
    if (!sp_split_list(list, kMaxExceptionItems, kMaxExceptionItem, items)) {
        KOV_DEBUG("enforcer exception: failed to parse fqdn list. list=%s \n", list ? list : "");
        return;
    }
    if (items.empty()) {
        KOV_DEBUG("enforcer exception: empty fqdn list for Enforcer Exception.\n");
        return;
    }
    KOV_DEBUG("enforcer exception: %d fqdn entries\n", static_cast<int>(items.size()));
    std::lock_guard guard(m_csCname);
    m_split.exceptionSingle.clear();
    m_split.exceptionWildcard.clear();
    // Exceptions are matched by name only, so IPv4 items are dropped. If every item is an address,
    // both lists end up empty. The name index needs no rebuild, as it covers only include and
    // exclude names.
    for (const std::string& item : items) {
        SPParsedEntry parsed = sp_parse_domain_entry(item.c_str());
        if (parsed.ipv4)
            continue;
        (parsed.wildcard ? m_split.exceptionWildcard : m_split.exceptionSingle).push_back(std::move(parsed.entry));
    }
    KOV_DEBUG("enforcer exception: parsed %d single and %d wildcard domain entries for enforcer exception fqdn\n",
              static_cast<int>(m_split.exceptionSingle.size()), static_cast<int>(m_split.exceptionWildcard.size()));
}
