// Split tunnelling by application and domain: the tables SPInit builds from
// a configuration's lists, what is handed to the enforcer, the name and
// alias lookups, the clean-ups, the enforcer-exception list and the
// application rules sent again after a tunnel rename.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "tunnel/kov_dns.h"
#include "tunnel/kov_split_tunnel.h"
#include "log_capture.h"
#include "service_test_support.h"
#include "test_support.h"

namespace {

// A control manager that records what would reach the packet enforcer.
class RecordingManager : public CControlManager {
public:
    // One call of SPSetParameters. The bytes are copied, so a test can read them after the caller
    // has freed or reused its buffer; the callback is kept as the bare pointer.
    struct Call {
        int type;
        std::vector<uint8_t> data;
        void* callback;
    };
    // Sends nothing on: the call is stored and 0 is returned, so the code under test carries on as
    // after a success. A null data pointer is stored as an empty vector whatever the length says,
    // because no range may be formed from it.
    int SPSetParameters(int type, const void* data, int length, void* callback) override {
        const auto* bytes = static_cast<const uint8_t*>(data);
        calls.push_back(
            {type, bytes ? std::vector<uint8_t>(bytes, bytes + length) : std::vector<uint8_t>(), callback});
        return 0;
    }
    // Joins the address records of the calls with this type, in call order. The type test sits in
    // the inner loop's condition, so a call of another type ends at once, and leftover bytes too
    // few for a whole record are ignored.
    std::vector<SPAddressRecord> Records(int type) const {
        std::vector<SPAddressRecord> out;
        for (const Call& c : calls)
            for (size_t at = 0; c.type == type && at + sizeof(SPAddressRecord) <= c.data.size();
                 at += sizeof(SPAddressRecord)) {
                SPAddressRecord r;
                // Copied out rather than cast, since a position in a byte vector need not be
                // aligned for the record type.
                std::memcpy(&r, c.data.data() + at, sizeof r);
                out.push_back(r);
            }
        return out;
    }
    // The client OS is asked again at the next question.
    void ForgetClientOs() { m_nClientOsWindows = -1; }
    std::vector<Call> calls;
};

// Lets a test choose the client OS by name. SetClientOs alone is not enough once the manager has
// asked: it keeps the answer until ForgetClientOs.
class SplitService : public kovtest::TestService {
public:
    void SetClientOs(const char* os) { m_strPredefinedOsType = os; }
};

std::vector<CString> texts(std::initializer_list<const char*> items) {
    std::vector<CString> out;
    for (const char* item : items)
        out.emplace_back(item);
    return out;
}

// The outputs of one SPNameMatch call. result is 0 for a match and -1 for none, and only a match
// makes the other fields meaningful. Ports are in network byte order and there is room for eight,
// the most a rule keeps.
struct Match {
    int result;
    int type;
    int wildcard;
    int index;
    uint32_t portCount;
    uint16_t ports[8];
};

// Each test gets its own RecordingManager, installed as the process's control manager. A test that
// attaches a service owns that service and has to detach it before destroying it.
class SplitTunnel : public ::testing::Test {
protected:
    void SetUp() override {
        manager_ = new RecordingManager();
        g_controlManager = manager_;
    }
    void TearDown() override {
        // Detached first, because the service belongs to the test and may already be gone, for
        // instance after a failed assertion left the test early with a local unique_ptr.
        manager_->kovMSService = nullptr;
        CControlManager::ReleaseInstance();
    }
    // SPInit over a configuration with these domain lists.
    void Init(std::vector<CString> include, std::vector<CString> exclude) {
        auto config = std::make_unique<CClientConfig>(nullptr, nullptr);
        config->m_includeDomains = std::move(include);
        config->m_excludeDomains = std::move(exclude);
        config->m_localIPv4 = htonl(0xC0A80002);  // 192.168.0.2: no lookup of the local address
        config->m_localIPv6[15] = 1;
        // ReplaceConfig takes ownership of the new configuration and hands back the previous one,
        // which the caller has to delete.
        delete manager_->ReplaceConfig(config.release());
        // Anything recorded before this point is dropped, so a test sees only what SPInit itself
        // sends.
        manager_->calls.clear();
        // A failed ASSERT leaves only this helper, not the test that called it; the test body goes
        // on after Init.
        ASSERT_EQ(manager_->SPInit(), 0);
    }
    // type works in both directions: it goes in as the list to search and comes back as the list
    // that matched. With KOV_SP_LIST_ANY the result therefore tells which list won.
    Match Find(const char* name, int type = KOV_SP_LIST_ANY) {
        Match m{};
        m.type = type;
        m.result = manager_->SPNameMatch(name, &m.type, m.ports, &m.portCount, &m.index, &m.wildcard);
        return m;
    }

    kovtest::ServiceStateDir state_;
    RecordingManager* manager_ = nullptr;
};

TEST_F(SplitTunnel, DomainEntriesBecomeRulesAndAddressRecords) {
    kovtest::LogCapture log;
    // Four kinds of entry at once: a wildcard with two ports, a plain address, an address behind a
    // star, and a name with nine ports, one more than a rule holds.
    Init(texts({"*.example.com:80,443", "10.1.2.3", "*10.1.2.4", "many.example:1,2,3,4,5,6,7,8,9"}), {});
    Match m = Find("host.example.com");
    ASSERT_EQ(m.result, 0);
    EXPECT_EQ(m.type, KOV_SP_LIST_INCLUDE);
    EXPECT_EQ(m.wildcard, 1);
    ASSERT_EQ(m.portCount, 2u);
    // Ports are stored as they go on the wire, so the comparison needs htons; a plain 80 would
    // fail on a little-endian machine.
    EXPECT_EQ(m.ports[0], htons(80));
    EXPECT_EQ(m.ports[1], htons(443));
    // Nine ports keep the first eight.
    m = Find("many.example");
    ASSERT_EQ(m.result, 0);
    EXPECT_EQ(m.portCount, 8u);
    EXPECT_EQ(m.ports[7], htons(8));
    EXPECT_TRUE(log.contains("Domain ports exceeds max number 8\n"));
    // The address gives one record with port 0 and no domain rule; "*10.1.2.4" nothing.
    std::vector<SPAddressRecord> records = manager_->Records(KOV_SP_PARAM_INCLUDE_ADDRESSES);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].listType, KOV_SP_LIST_INCLUDE);
    EXPECT_EQ(records[0].port, 0);
    EXPECT_EQ(records[0].expiry, 0u);
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3};
    EXPECT_EQ(std::memcmp(records[0].address, mapped, 16), 0);
    EXPECT_EQ(Find("10.1.2.3").result, -1);
    EXPECT_EQ(Find("10.1.2.4").result, -1);
}

// A wildcard takes whole labels: "*example.com" is example.com and its
// subdomains, not a name that merely ends in the same letters.
TEST_F(SplitTunnel, WildcardsMatchWholeLabels) {
    // The two spellings differ for the bare domain: "*example.com" also matches example.com, while
    // "*.example.org" needs at least one label in front and does not match example.org.
    // badexample.com ends in the right letters, but a "d" and not a dot stands before them.
    // HOST.Example.ORG shows that case is ignored.
    Init(texts({"*example.com", "*.example.org"}), {});
    struct Case {
        const char* name;
        bool matches;
    } cases[] = {{"host.example.com", true}, {"example.com", true},      {"badexample.com", false},
                 {"HOST.Example.ORG", true}, {"badexample.org", false}, {"example.org", false}};
    for (const Case& c : cases)
        EXPECT_EQ(Find(c.name).result == 0, c.matches) << c.name;
}

TEST_F(SplitTunnel, ANameOnBothListsIsExcludedWithAndWithoutTheIndex) {
    // Eight singles in all: no index, the exclude list is searched first.
    // Nine: the index, filled so that the exclude entry wins.
    for (int singles : {8, 9}) {
        SCOPED_TRACE(singles);
        std::vector<CString> include = texts({"Both.example"});
        // Adds singles - 2 names, which with Both.example and the one exclude entry makes the
        // total: 1 + 6 + 1 = 8 without the index, 1 + 7 + 1 = 9 with it.
        for (int i = 1; i < singles - 1; ++i)
            include.emplace_back(("in" + std::to_string(i) + ".example").c_str());
        Init(include, texts({"both.example:53"}));
        // The boundary itself is checked, so that the two rounds are known to take the two
        // different lookup paths.
        EXPECT_EQ(manager_->m_split.nameIndex != nullptr, singles == 9);
        Match m = Find("BOTH.example");
        ASSERT_EQ(m.result, 0);
        EXPECT_EQ(m.type, KOV_SP_LIST_EXCLUDE);
        // Only the exclude entry has a port, so 53 shows that the whole rule came from that list
        // and not just its type.
        EXPECT_EQ(m.ports[0], htons(53));
        m = Find("in1.example");
        ASSERT_EQ(m.result, 0);
        EXPECT_EQ(m.type, KOV_SP_LIST_INCLUDE);
        // The index is the position in the rule's own list: Both.example is 0, so in1.example is
        // 1.
        EXPECT_EQ(m.index, 1);
    }
}

TEST_F(SplitTunnel, APartialCleanupLeavesNoIndexEntryForAFreedRule) {
    auto* service = new SplitService();
    // The partial clean-up is tested for a Windows client with m_nTrafficEnforcement at 1; under
    // these settings SPStop is expected to leave the exclude rules and the aliases in place.
    service->SetClientOs("Windows");
    service->m_portalSettings.m_nTrafficEnforcement = 1;
    manager_->kovMSService = service;
    std::vector<CString> include;
    // Nine include names and one exclude name make ten singles, more than the eight that are
    // searched without an index.
    for (int i = 0; i < 9; ++i)
        include.emplace_back(("in" + std::to_string(i) + ".example").c_str());
    Init(include, texts({"out.example"}));
    ASSERT_NE(manager_->m_split.nameIndex, nullptr);
    // The alias points at exclude rule 0, out.example, which outlives the partial clean-up; the
    // alias must therefore still resolve afterwards.
    ASSERT_EQ(manager_->SPAddCNAME("alias.example", KOV_SP_LIST_EXCLUDE, 0, 0, 60), 0);
    ASSERT_EQ(manager_->SPStop(), 0);  // partial: only the include lists go
    // This lookup would go through the index. An entry left there for in8.example would lead to a
    // rule that has been freed, so the clean-up has to take the index entries away with the rules.
    EXPECT_EQ(Find("in8.example").result, -1);
    EXPECT_EQ(Find("out.example").type, KOV_SP_LIST_EXCLUDE);
    int type = 0, wildcard = 0;
    EXPECT_EQ(manager_->SPCNameMatch("alias.example", &type, &wildcard, nullptr, nullptr, nullptr), 0);
    // The full clean-up drops what the partial one kept: the exclude rules and the learned
    // aliases.
    ASSERT_EQ(manager_->SPCleanup(true), 0);
    EXPECT_EQ(Find("out.example").result, -1);
    EXPECT_EQ(manager_->SPCNameMatch("alias.example", &type, &wildcard, nullptr, nullptr, nullptr), -1);
    manager_->kovMSService = nullptr;
    delete service;
}

TEST_F(SplitTunnel, LearnedAliasesKeepTheirRuleAndTypeChangesReplaceThem) {
    Init(texts({"*.example.com:443"}), texts({"video.example"}));
    // The alias refers to its rule by list, wildcard flag and index: here wildcard 0 of the
    // include list, "*.example.com:443". It is added in mixed case and found below in lower case.
    ASSERT_EQ(manager_->SPAddCNAME("CDN.Example.net", KOV_SP_LIST_INCLUDE, 1, 0, 300), 0);
    // Reads the alias table directly, since no lookup returns the expiry. Keys are lower case and
    // include the closing NUL, hence size() + 1: 15 characters give a key of 16 bytes. A missing
    // alias gives 0, which is why the first value is checked to be non-zero.
    const auto expiry = [&]() {
        std::string key = "cdn.example.net";
        auto* value = static_cast<const SPCnameValue*>(
            kov_hash_find(manager_->m_split.cnames, key.c_str(), static_cast<uint32_t>(key.size() + 1)));
        return value ? value->expiry : 0u;
    };
    const uint32_t first = expiry();
    ASSERT_NE(first, 0u);
    // 9000 instead of 300 makes a replaced entry visible: had the second call overwritten the
    // first, the expiry would have moved.
    EXPECT_EQ(manager_->SPAddCNAME("cdn.example.net", KOV_SP_LIST_INCLUDE, 1, 0, 9000), 0);
    EXPECT_EQ(expiry(), first);  // same type: kept as it was
    int type = 0, wildcard = 0, index = -1;
    uint16_t ports[8] = {};
    uint32_t count = 0;
    ASSERT_EQ(manager_->SPCNameMatch("cdn.example.net", &type, &wildcard, ports, &count, &index), 0);
    EXPECT_EQ(type, KOV_SP_LIST_INCLUDE);
    EXPECT_EQ(wildcard, 1);
    // The alias was added without ports; 443 comes from the rule it refers to.
    EXPECT_EQ(ports[0], htons(443));
    EXPECT_EQ(manager_->SPAddCNAME("cdn.example.net", KOV_SP_LIST_EXCLUDE, 0, 0, 60), 0);
    ASSERT_EQ(manager_->SPCNameMatch("cdn.example.net", &type, &wildcard, ports, &count, &index), 0);
    EXPECT_EQ(type, KOV_SP_LIST_EXCLUDE);
    // An index beyond its list is refused; so are unknown types.
    ASSERT_EQ(manager_->SPAddCNAME("stale.example", KOV_SP_LIST_EXCLUDE, 1, 5, 60), 0);
    // The index is checked at the lookup, not when the alias is added: SPAddCNAME accepted 5
    // above, though the exclude list holds only video.example.
    EXPECT_EQ(manager_->SPCNameMatch("stale.example", &type, &wildcard, ports, &count, &index), -1);
    EXPECT_EQ(manager_->SPAddCNAME("x.example", 5, 0, 0, 60), -1);
    EXPECT_EQ(manager_->SPCNameMatch("unknown.example", &type, &wildcard, nullptr, nullptr, nullptr), -1);
}

TEST_F(SplitTunnel, EnforcerExceptionsReplaceTheirListsOnlyWithAReadableList) {
    manager_->ProcessFqdnEnforcerException(" a.example , *.b.example:443, 10.0.0.1 ");
    Match m = Find("A.EXAMPLE", KOV_SP_LIST_EXCEPTION);
    EXPECT_EQ(m.result, 0);
    EXPECT_EQ(m.type, KOV_SP_LIST_EXCEPTION);
    m = Find("x.b.example", KOV_SP_LIST_EXCEPTION);
    EXPECT_EQ(m.result, 0);
    EXPECT_EQ(m.ports[0], htons(443));
    EXPECT_EQ(Find("10.0.0.1", KOV_SP_LIST_EXCEPTION).result, -1);
    std::string many;
    for (int i = 0; i < 41; ++i)
        many += "n" + std::to_string(i) + ".example,";
    // Three texts that are not taken: 41 names, an empty one, and 256 characters without a
    // separator. After each of them a.example from the first call must still match, so the old
    // lists may not be dropped before the new text has been accepted.
    for (const std::string& bad : {many, std::string(""), std::string(256, 'x')}) {
        manager_->ProcessFqdnEnforcerException(bad.c_str());
        EXPECT_EQ(Find("a.example", KOV_SP_LIST_EXCEPTION).result, 0);
    }
}

TEST_F(SplitTunnel, HostsPairsOfARuleBecomeRecordsForEachPort) {
    Init(texts({"intranet.example:80,8080"}), texts({"*.outside.example"}));
    // Forgets what SPInit sent, so that the records below come from SPApplyHostsTable alone.
    manager_->calls.clear();
    // intranet.example has two ports and gives two records, db.outside.example falls under a
    // wildcard without ports and gives one, and elsewhere.example matches no rule: 2 + 1 + 0 = 3.
    EXPECT_EQ(manager_->SPApplyHostsTable({{"intranet.example", "10.9.9.9"},
                                           {"db.outside.example", "fd00::9/64"},
                                           {"elsewhere.example", "10.1.1.1"}}),
              3);
    // Hosts records are sent with the list type itself as the parameter type, unlike the addresses
    // from the configuration, which go out as KOV_SP_PARAM_INCLUDE_ADDRESSES.
    std::vector<SPAddressRecord> include = manager_->Records(KOV_SP_LIST_INCLUDE);
    ASSERT_EQ(include.size(), 2u);
    EXPECT_EQ(include[1].port, htons(8080));
    // The largest 32-bit value, where an address taken from the configuration has an expiry of 0.
    EXPECT_EQ(include[0].expiry, 0xFFFFFFFFu);
    std::vector<SPAddressRecord> exclude = manager_->Records(KOV_SP_LIST_EXCLUDE);
    ASSERT_EQ(exclude.size(), 1u);
    // The "/64" behind the address does not keep it from being read; 0xFD is the first byte of
    // fd00::9.
    EXPECT_EQ(exclude[0].address[0], 0xFD);
}

TEST_F(SplitTunnel, SPInitReadsTheHostsFileAndOffersTheDnsCallback) {
    auto* service = new SplitService();
    service->SetClientOs("Windows");
    manager_->kovMSService = service;
    // Has to exist before Init, because SPInit reads it. One line may name several hosts for its
    // address, and the text after "#" is no host name.
    kovtest::write_file(state_.file("hosts"), "10.9.9.9 intranet.example elsewhere.example # note\n"
                                              "fd00::9 db.outside.example\n");
    Init(texts({"intranet.example:80,8080"}), texts({"*.outside.example"}));
    std::vector<SPAddressRecord> include = manager_->Records(KOV_SP_LIST_INCLUDE);
    ASSERT_EQ(include.size(), 2u);
    EXPECT_EQ(include[0].port, htons(80));
    EXPECT_EQ(include[0].expiry, 0xFFFFFFFFu);
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 9, 9, 9};
    EXPECT_EQ(std::memcmp(include[1].address, mapped, 16), 0);
    std::vector<SPAddressRecord> exclude = manager_->Records(KOV_SP_LIST_EXCLUDE);
    ASSERT_EQ(exclude.size(), 1u);
    EXPECT_EQ(exclude[0].address[0], 0xFD);
    // The inner cast fixes the function's type as KovDnsCallback; the outer one turns it into the
    // untyped pointer that SPSetParameters records.
    void* const callback = reinterpret_cast<void*>(static_cast<KovDnsCallback>(&HandleDnsCallback));
    int offered = 0;
    for (const RecordingManager::Call& call : manager_->calls)
        offered += call.type == KOV_SP_PARAM_DNS_CALLBACK && call.callback == callback;
    EXPECT_EQ(offered, 1);
    manager_->kovMSService = nullptr;
    delete service;
}

TEST_F(SplitTunnel, ApplicationRulesGoToTheEnforcerWithoutAShell) {
    setenv("KOV_SPLIT_TEST_DIR", "/opt/apps", 1);
    // With windows false the forms $NAME and ${NAME} are replaced, with true %NAME%. Whatever is
    // not a set variable in a complete form stays as written: a command substitution, a backquoted
    // command, an unset name, a star, or a percent sign without its partner.
    struct Case {
        const char* text;
        bool windows;
        const char* expanded;
    } cases[] = {
        {"$KOV_SPLIT_TEST_DIR/bin/app", false, "/opt/apps/bin/app"},
        {"${KOV_SPLIT_TEST_DIR}/app", false, "/opt/apps/app"},
        {"%KOV_SPLIT_TEST_DIR%\\app.exe", true, "/opt/apps\\app.exe"},
        {"$(touch /tmp/kov-split-shell)", false, "$(touch /tmp/kov-split-shell)"},
        {"`id` $KOV_SPLIT_UNSET_NAME *", false, "`id` $KOV_SPLIT_UNSET_NAME *"},
        {"%KOV_SPLIT_TEST_DIR", true, "%KOV_SPLIT_TEST_DIR"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sp_expand_app_name(c.text, c.windows), c.expanded) << c.text;
    // The environment belongs to the whole process, so the variable is removed before other tests
    // run.
    unsetenv("KOV_SPLIT_TEST_DIR");

    auto config = std::make_unique<CClientConfig>(nullptr, nullptr);
    config->m_includeApps = texts({"/usr/bin/a"});
    // The temporary string lives until the end of this statement, and texts() has copied its
    // characters by then.
    config->m_excludeApps = texts({std::string(600, 'x').c_str(), "/usr/bin/b"});
    delete manager_->ReplaceConfig(config.release());
    manager_->calls.clear();
    // Works from the configuration alone; SPInit has not run for it.
    manager_->SPReapplyAppRules();
    ASSERT_EQ(manager_->calls.size(), 2u);
    EXPECT_EQ(manager_->calls[0].type, KOV_SP_PARAM_INCLUDE_APPS);
    ASSERT_EQ(manager_->calls[1].data.size(), 2 * kov_sp_app_entry_size);
    // Entries have a fixed size of 512 bytes with the closing NUL, so 600 characters are cut to
    // 511, and the next entry still begins at 512.
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(manager_->calls[1].data.data())), 511u);
    EXPECT_STREQ(reinterpret_cast<const char*>(manager_->calls[1].data.data() + 512), "/usr/bin/b");
}

// A tunnel renamed to the next user sends the application rules to the
// enforcer again, where the client OS has them and they are in force.
TEST_F(SplitTunnel, TunnelRenameSendsTheApplicationRulesAgain) {
    auto service = std::make_unique<SplitService>();
    manager_->kovMSService = service.get();
    auto config = std::make_unique<CClientConfig>(nullptr, nullptr);
    config->m_includeApps = texts({"/usr/bin/a"});
    config->m_excludeApps = texts({"/usr/bin/b"});
    delete manager_->ReplaceConfig(config.release());
    struct Case {
        const char* os;
        bool domainApp;
        bool sent;
    } cases[] = {{"Windows", true, true}, {"Windows", false, false}, {"WindowsUWP", true, false}};
    // Only a "Windows" client with the domain and application flag set gets the rules again; each
    // of the other two cases changes one of these conditions.
    for (const Case& c : cases) {
        service->SetClientOs(c.os);
        // The manager keeps its answer about the client OS, so without this the third case would
        // still be treated as "Windows".
        manager_->ForgetClientOs();
        manager_->m_bSplitTunnelDomainApp = c.domainApp;
        manager_->calls.clear();
        service->PostTunnelRenameHandling(0, false, true);
        if (!c.sent) {
            EXPECT_TRUE(manager_->calls.empty()) << c.os << " " << c.domainApp;
            continue;
        }
        ASSERT_EQ(manager_->calls.size(), 2u) << c.os;
        EXPECT_EQ(manager_->calls[0].type, KOV_SP_PARAM_INCLUDE_APPS);
        EXPECT_STREQ(reinterpret_cast<const char*>(manager_->calls[0].data.data()), "/usr/bin/a");
        EXPECT_EQ(manager_->calls[1].type, KOV_SP_PARAM_EXCLUDE_APPS);
        EXPECT_STREQ(reinterpret_cast<const char*>(manager_->calls[1].data.data()), "/usr/bin/b");
    }
    // The service is destroyed at the end of this test, before TearDown runs, so the manager must
    // let go of it here.
    manager_->kovMSService = nullptr;
}

}  // namespace

namespace {

// Names from the gateway's configuration reach the log escaped: a line
// break in an application name or a domain entry cannot forge a log line.
TEST_F(SplitTunnel, NamesFromTheGatewayAreLoggedEscaped) {
    // Begins before Init, because the domain entry is already logged while the tables are built.
    kovtest::LogCapture log;
    Init(texts({"forged\n(T1) Error  x.example:notaport"}), {});
    auto config = std::make_unique<CClientConfig>(nullptr, nullptr);
    config->m_includeApps = texts({"/usr/bin/a\n(T1) Error  forged app"});
    delete manager_->ReplaceConfig(config.release());
    manager_->SPReapplyAppRules();
    const std::string all = log.all();
    // The expected text holds a backslash and the letter n, two characters, where the name had one
    // line break.
    EXPECT_NE(all.find("/usr/bin/a\\n(T1) Error  forged app"), std::string::npos) << all;
    EXPECT_NE(all.find("forged\\n(T1) Error  x.example"), std::string::npos) << all;
    // A raw line break followed by "(T1)" would be the forged line; it must not occur anywhere in
    // the captured text.
    EXPECT_EQ(all.find("\n(T1)"), std::string::npos) << all;
}

}  // namespace
