/*
 * Checks what the service does with a stored disable record, with the disable and FIPS settings
 * and with an enforcer it cannot load, then how it strips a report section and splits long debug
 * text. The fixture tests run an initialised service in its own state directory, with a scripted
 * gateway list that records the messages sent and can refuse them. Control passes through files
 * and settings: a test writes one, calls the service's check, and looks at the message, flag or
 * log line that follows. The last two tests need no fixture and call the service directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "CAgentRegConf.h"
#include "tunnel/CControlManager.h"
#include "discovery_test_support.h"
#include "kov_protected_file.h"
#include "log_capture.h"

namespace {

class DisableStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(service_.Init(), 0);
        list_ = service_.use_scripted_list();
    }
    // Runs before the members are destroyed, so the control manager is released while the service
    // and its directory still exist.
    void TearDown() override { CControlManager::ReleaseInstance(); }

    bool record_exists() { return access(kov_protected_file_path("dalog.dat").c_str(), F_OK) == 0; }

    // Declared before service_, so the state directory is there first and goes away last.
    kovtest::ServiceStateDir dir_;
    kovtest::DiscoveryService service_;
    kovtest::ScriptedGatewayList* list_ = nullptr;
};

TEST_F(DisableStateTest, DisableRecordIsSentThenDeleted) {
    // The message is built from time and reason alone. The line break after "Mon 10:00" is
    // dropped, "&amp;" is decoded to "&" and then URL-encoded as "%26", and blanks become "+".
    ASSERT_TRUE(kov_write_text_to_file(
        "dalog.dat", 0,
        "<agent-disabled><user>alice</user><time>Mon 10:00\n</time><reason>on a train &amp; offline</reason>"
        "</agent-disabled>"));
    // The list refuses the first message, so the record is sent but must stay. The second pass
    // works on that same record and may delete it only once the message is accepted.
    list_->messages_accepted = false;
    service_.CheckAgentDisableLog();
    ASSERT_EQ(list_->messages.size(), 1u);
    EXPECT_EQ(list_->messages[0], "Mon 10:00|on+a+train+%26+offline");
    EXPECT_TRUE(record_exists());  // kept for the next pass
    list_->messages_accepted = true;
    service_.CheckAgentDisableLog();
    EXPECT_FALSE(record_exists());
}

TEST_F(DisableStateTest, IncompleteOrForeignRecordsStay) {
    // The first text lacks a reason, the second has another root element and the third breaks off
    // inside the user. None is sent and none is deleted.
    for (const char* text : {"<agent-disabled><user>a</user><time>t</time></agent-disabled>",
                             "<html><body>login</body></html>", "<agent-disabled><user>a"}) {
        ASSERT_TRUE(kov_write_text_to_file("dalog.dat", 0, text));
        service_.CheckAgentDisableLog();
        EXPECT_TRUE(list_->messages.empty()) << text;
        EXPECT_TRUE(record_exists()) << text;
    }
}

TEST_F(DisableStateTest, SettingsOfTheDisableStateAndFipsMode) {
    EXPECT_FALSE(service_.IsDisabled());
    service_.UpdateDisableQv(1);
    service_.UpdateDisableQvSetting(1);
    EXPECT_TRUE(service_.IsDisabled());
    // Carries the stored state over to IsAgentEnabled, so the check has to run again after each
    // change of the setting.
    service_.CheckIfQvIsDisabled();
    EXPECT_FALSE(service_.IsAgentEnabled());
    service_.UpdateDisableQvSetting(0);
    service_.CheckIfQvIsDisabled();
    EXPECT_TRUE(service_.IsAgentEnabled());

    EXPECT_FALSE(service_.IsInFipsDisabledMode());
    // The failure is written to the settings at once, but the mode itself is entered only by
    // NotifyQvaFipsStatus.
    service_.EnterIntoFipsDisabledMode("FIPS-CC initialization failed in QvA\n", false);
    EXPECT_EQ(kovtest::get_setting("Settings", "fips-cc-mode-failed"), "yes");
    EXPECT_EQ(kovtest::get_setting("Settings", "fips-cc-mode-qvs-selftest-result"), "failed");
    EXPECT_FALSE(service_.IsInFipsDisabledMode());  // not yet told to the agent
    service_.NotifyQvaFipsStatus();
    EXPECT_TRUE(service_.IsInFipsDisabledMode());
}

TEST_F(DisableStateTest, EnforcerIsNeverLoadedHere) {
    kovtest::put_setting("Settings", "enforce-tavro", "yes");
    // The setting must be written before this load, because the enforcer update works from the
    // loaded configuration.
    service_.GetAgentRegConf()->LoadFromRegistry();
    kovtest::LogCapture log(5);
    service_.UpdateQvEnforcer();
    EXPECT_TRUE(log.contains("CKovMSService::ControlQvEnforcer() Loading QvEnforcer\n"));
    EXPECT_TRUE(log.contains("QvEnforcer is not supported!\n"));
    EXPECT_TRUE(log.contains("enforcer is unloaded, and cannot enforce!\n"));
}

TEST(StripCustomChecks, RemovesExactlyTheSection) {
    EXPECT_EQ(CKovMSService::StripCustomChecks("<a/><custom-checks><x/></custom-checks><b/>"), "<a/><b/>");
    // A section at the very start of the text stays, as does one without its end tag below. A null
    // text gives an empty result.
    EXPECT_EQ(CKovMSService::StripCustomChecks("<custom-checks></custom-checks><b/>"),
              "<custom-checks></custom-checks><b/>");
    EXPECT_EQ(CKovMSService::StripCustomChecks("<a/><custom-checks><x/>"), "<a/><custom-checks><x/>");
    EXPECT_EQ(CKovMSService::StripCustomChecks(""), "");
    EXPECT_EQ(CKovMSService::StripCustomChecks(nullptr), "");
}

TEST(WriteDebugFile, LongTextGoesOutInSlotSizedPieces) {
    kovtest::ServiceStateDir dir;
    kovtest::DiscoveryService service;
    std::string text(5000, 'r');
    kovtest::LogCapture log(6);
    service.WriteDebugFile("ResponseToClient.txt", text.c_str(), text.size());
    std::string all = log.all();
    size_t pieces = 0;
    for (size_t at = all.find("ResponseToClient.txt_output: "); at != std::string::npos;
         at = all.find("ResponseToClient.txt_output: ", at + 1))
        ++pieces;
    // 5000 bytes make three pieces: 1952, then 1948, then the remaining 1100.
    EXPECT_EQ(pieces, 3u);
    // A log line's 2047 bytes of text hold the line prefix (64 at most), the
    // frame "\n<name>_output: ...\n" (11 and the name's 20) and the piece.
    EXPECT_NE(all.find(std::string(1952, 'r')), std::string::npos);
    // Together with the check above this fixes the longest run at exactly 1952, since the frame
    // between two pieces keeps their runs apart.
    EXPECT_EQ(all.find(std::string(1953, 'r')), std::string::npos);
    // The pieces after the first are marked as the rest of the row, four
    // bytes shorter for the mark.
    EXPECT_NE(all.find("ResponseToClient.txt_output: r"), std::string::npos);
    EXPECT_NE(all.find("ResponseToClient.txt_output: ... " + std::string(1948, 'r') + "\n"), std::string::npos);
    EXPECT_NE(all.find("ResponseToClient.txt_output: ... " + std::string(5000 - 1952 - 1948, 'r') + "\n"),
              std::string::npos);
    CControlManager::ReleaseInstance();
}

}  // namespace
