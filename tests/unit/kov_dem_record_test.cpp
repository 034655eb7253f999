// The DEM user-id record: what the service stores deciphers with the openssl
// command line under the derived key and a zero IV, values cannot forge
// fields, and a long record is stored whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <openssl/evp.h>

#include "CKovRegKey.h"
#include "hex.h"
#include "log_capture.h"
#include "periphery/kov_dem_record.h"
#include "service_test_support.h"

namespace {

// The AES-256 key is the SHA-256 of the key material, 32 bytes written as 64 hex digits. Given
// with -K it is used as it is, so openssl derives nothing from a passphrase and expects no salt.
std::string derived_key_hex(const std::string& material) {
    unsigned char key[32];
    unsigned int length = 0;
    EVP_Digest(material.data(), material.size(), key, &length, EVP_sha256(), nullptr);
    return kovtest::hex(key, length);
}

// Deciphers the stored record with "openssl enc -d -aes-256-cbc -a".
std::string openssl_decipher(const kovtest::ServiceStateDir& dir, const std::string& stored,
                             const std::string& material) {
    std::string file = dir.file("record.b64");
    kovtest::write_file(file, stored);
    // The error output is joined to the result, so a failed decipher shows openssl's message in
    // the comparison that fails.
    return kovtest::command_output("openssl enc -d -aes-256-cbc -a -K " + derived_key_hex(material) +
               " -iv 00000000000000000000000000000000 -in " + file + " 2>&1");
}

// Stores a record as the DEM agent writes it into the shared settings
// ("openssl enc -aes-256-cbc -a" under the derived key and a zero IV).
void agent_writes_record(const kovtest::ServiceStateDir& dir, const std::string& plain) {
    std::string file = dir.file("agent-record.txt");
    kovtest::write_file(file, plain);
    kovtest::put_setting("DEM", "user-id",
                         kovtest::command_output("openssl enc -e -aes-256-cbc -a -K " +
                                                 derived_key_hex(kov_dem_default_key_material) +
                                                 " -iv 00000000000000000000000000000000 -in " + file));
}

std::string stored_record() {
    std::string stored;
    CKovRegKey dem("DEM", 1);
    dem.GetRegBinary("user-id", stored);
    return stored;
}

TEST(DemUserId, StoredRecordDeciphersWithOpenssl) {
    kovtest::ServiceStateDir dir;
    agent_writes_record(dir, "username=,domain=,tenant-id=,sub-tenant-id=,cc-id=cc-42");
    kovtest::TestService service;
    service.ReadDemUserId();
    // The update passes no cc-id, so the cc-42 expected below has to come from the record the
    // agent left. "(empty_domain)" is stored as an empty domain, not as that text.
    service.UpdateDemUserId("alice", "(empty_domain)", "t1", "s1");
    std::string stored = stored_record();
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(openssl_decipher(dir, stored, kov_dem_default_key_material),
              "username=alice,domain=,tenant-id=t1,sub-tenant-id=s1,cc-id=cc-42");
    // Lines of 64 characters, each ended by a line feed.
    EXPECT_EQ(stored.back(), '\n');
    // Steps from one line feed to the next. Without -A, openssl expects base64 broken into lines,
    // so the line length is part of the format and not a matter of looks.
    for (size_t start = 0, end; (end = stored.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LE(end - start, 64u);
}

TEST(DemUserId, KeyMaterialSettingReplacesTheDefault) {
    kovtest::ServiceStateDir dir;
    kovtest::put_setting("KovQvS", KOV_DEM_KEY_SETTING_NAME, "another-material");
    kovtest::TestService service;
    // No agent record exists here, so the cc-id field is written with an empty value; the key
    // itself stays in the record.
    service.UpdateDemUserId("bob", "corp", "", "");
    EXPECT_EQ(openssl_decipher(dir, stored_record(), "another-material"),
              "username=bob,domain=corp,tenant-id=,sub-tenant-id=,cc-id=");
}

TEST(DemUserId, CommaInAValueCannotForgeAField) {
    kovtest::ServiceStateDir dir;
    agent_writes_record(dir, "username=,domain=,tenant-id=,sub-tenant-id=,cc-id=real");
    {
        kovtest::TestService writer;
        // The comma must not end the user name, or the rest would be read as a second cc-id. The
        // domain holds a literal %2C, which must come back as those three characters and not as a
        // comma, so an escape for commas has to cover the percent sign as well.
        writer.UpdateDemUserId("eve,cc-id=forged", "dom%2C", "t", "s");
    }
    // The writer is gone by now, so the values read here come from the stored record and not from
    // the memory of the service that wrote them.
    kovtest::TestService reader;
    reader.ReadDemUserId();
    EXPECT_STREQ(reader.GetDemUserName().c_str(), "eve,cc-id=forged");
    EXPECT_STREQ(reader.GetDemDomain().c_str(), "dom%2C");
    EXPECT_STREQ(reader.GetDemCcId().c_str(), "real");
}

// The cc-id is the agent's: a record it rewrote while the service ran
// gives the service its cc-id at the next update, which keeps it.
TEST(DemUserId, CcIdTheAgentWroteIsTakenAndKept) {
    // agentRecord has three meanings: null leaves the stored record alone, an empty string puts
    // text that is no record in its place, and other text is enciphered as a new record. A cleared
    // cc-id counts as a change, while an unreadable record does not and the service keeps c1.
    const struct {
        const char* name;
        const char* agentRecord;  // written after the service's start; null: none
        bool changed;
        const char* ccId;
    } cases[] = {
        {"agent gave a new cc-id", "username=bob,domain=d,tenant-id=t,sub-tenant-id=s,cc-id=c2", true, "c2"},
        {"agent cleared it", "username=bob,domain=d,tenant-id=t,sub-tenant-id=s,cc-id=", true, ""},
        {"record unchanged", nullptr, false, "c1"},
        {"record broken by the agent", "", false, "c1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kovtest::ServiceStateDir dir;
        agent_writes_record(dir, "username=bob,domain=d,tenant-id=t,sub-tenant-id=s,cc-id=c1");
        kovtest::TestService service;
        // The service must know c1 before the agent rewrites the record, otherwise there would be
        // no older cc-id for the update to compare with.
        service.ReadDemUserId();
        // The pointer is tested before its first character, since the unchanged row holds null.
        if (c.agentRecord && c.agentRecord[0])
            agent_writes_record(dir, c.agentRecord);
        else if (c.agentRecord)
            kovtest::put_setting("DEM", "user-id", "not a record");
        // Capturing starts after the first read, so the line looked for can come only from the
        // update.
        kovtest::LogCapture log;
        service.UpdateDemUserId("alice", "d", "t", "s");
        EXPECT_EQ(log.contains("DEM Agent: cc-id changed\n"), c.changed) << log.all();
        EXPECT_STREQ(service.GetDemCcId().c_str(), c.ccId);
        // The stored record is checked as well as the getter. In the broken row this shows that
        // the update replaces the unreadable text with a whole record that carries c1.
        EXPECT_EQ(openssl_decipher(dir, stored_record(), kov_dem_default_key_material),
                  std::string("username=alice,domain=d,tenant-id=t,sub-tenant-id=s,cc-id=") + c.ccId);
    }
}

TEST(DemUserId, LongRecordIsStoredWhole) {
    kovtest::ServiceStateDir dir;
    // 1200 characters of user name become more than 1600 in base64, well past the 1024 that the
    // size check below asks for.
    std::string user(1200, 'u');
    {
        kovtest::TestService writer;
        writer.UpdateDemUserId(user.c_str(), "d", "t", "s");
    }
    EXPECT_GT(stored_record().size(), 1024u);
    kovtest::TestService reader;
    reader.ReadDemUserId();
    EXPECT_EQ(reader.GetDemUserName().c_str(), user);
}

// The unknown key x is dropped without spoiling the fields before it, and a cc-id that is not in
// the text is left empty.
TEST(DemUserId, ParseKeepsKnownKeysAndIgnoresOthers) {
    KovDemUserId record = kov_dem_parse_user_id("username=a,domain=b,tenant-id=c,sub-tenant-id=d,x=y");
    EXPECT_EQ(record.userName, "a");
    EXPECT_EQ(record.domain, "b");
    EXPECT_EQ(record.tenantId, "c");
    EXPECT_EQ(record.subTenantId, "d");
    EXPECT_EQ(record.ccId, "");
}

TEST(DemUserId, PrelogonUserAndBrokenRecords) {
    kovtest::ServiceStateDir dir;
    kovtest::TestService service;
    service.UpdateDemUserId("carol", "d", "t", "s");
    // An update for pre-logon does not replace the user already known, so carol stays.
    service.UpdateDemUserId("pre-logon", "d", "t", "s");
    EXPECT_STREQ(service.GetDemUserName().c_str(), "carol");
    // The three texts fail in different ways. The first is not base64; "QUJD" decodes to the three
    // bytes ABC, which is less than one 16-byte AES block; the last is empty. In each case the
    // user name must stay empty.
    for (const char* broken : {"not base64 !", "QUJD\n", ""}) {
        kovtest::put_setting("DEM", "user-id", broken);
        kovtest::TestService reader;
        reader.ReadDemUserId();
        EXPECT_TRUE(reader.GetDemUserName().IsEmpty()) << broken;
    }
}

TEST(DemUserId, EnableAndDisableRequests) {
    kovtest::ServiceStateDir dir;
    kovtest::TestService service;
    // The setting starts as disable, so the enable request has to change it before the disable
    // request changes it back.
    kovtest::put_setting("DEM", "user-selection", "disable");
    service.ProcessServerDemEnable(0, nullptr);
    EXPECT_EQ(kovtest::get_setting("DEM", "user-selection"), "enable");
    service.ProcessServerDemDisable(0, nullptr);
    EXPECT_EQ(kovtest::get_setting("DEM", "user-selection"), "disable");
    // This platform never writes the tunnel status.
    service.UpdateTunnelStatusForDem("connected");
    EXPECT_EQ(kovtest::get_setting("DEM", "tunnel-status"), "");
}

}  // namespace
