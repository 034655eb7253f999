// The agent's host requests as the command channel hands them over. A
// disable: the settings' block and the portal's passcode refuse it, leaving
// the agent as it was; an accepted one disables the agent and records the
// request, without its passcode, in "dalog.dat" (read back with `openssl
// enc`). The passcode is the one the hip reply found in the portal's
// agent-ui. A hip request: a check at once, outside the schedule, and the
// missing-patch check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "config/CKovPortalCfg.h"
#include "conversation_test_support.h"
#include "hip/CKovHipCollect.h"
#include "kov_protected_file.h"
#include "kov_server_msg.h"
#include "log_capture.h"
#include "service_test_support.h"
#include "translate_key.h"

namespace {

constexpr char kPasscode[] = "letmein";

std::string record_path() {
    return kov_protected_file_path("dalog.dat");
}

// The agent's request text, as the command channel hands it over.
int handle(kovtest::ConversationFixture& f, std::string request) {
    return f.listener->MsgHandler(0, request.data(), static_cast<int>(request.size()));
}

std::string deciphered_record() {
    int status = -1;
    std::string text = kovtest::command_output("openssl enc -d -aes-256-cbc -nosalt -K " +
                                                   kovtest::translate_key_hex() +
                                                   " -iv 00000000000000000000000000000000 -in '" + record_path() + "'",
                                               &status);
    EXPECT_EQ(status, 0);
    return text;
}

TEST(DisableRequest, BlockSettingAndPasscodeDecide) {
    const struct {
        const char* name;
        const char* block;  // "block-tavro-disabling"; null: none
        const char* pwd;    // null: no "pwd"
        bool disabled;
        const char* refusal;
    } cases[] = {
        {"no passcode", nullptr, nullptr, true, nullptr},
        {"the portal's passcode", nullptr, kPasscode, true, nullptr},
        {"block setting 0", "0", kPasscode, true, nullptr},
        {"another passcode", nullptr, "letmeout", false, "Tavro disabling was blocked due to signature mismatch.\n"},
        {"blocked", "1", nullptr, false, "Tavro disabling was blocked.\n"},
        {"blocked, with the portal's passcode", "1", kPasscode, false, "Tavro disabling was blocked.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kovtest::ConversationFixture f;
        if (c.block)
            kovtest::put_setting("KovQvS", "block-tavro-disabling", c.block);
        f.service->m_credentials.SetDisablePasscode(kPasscode);  // as the portal's agent-ui leaves it
        kovtest::LogCapture log;
        std::string request =
            "<request><type>disable</type><user>alice</user><time>Wed 09:00</time><reason>on a train</reason>";
        if (c.pwd)
            request += std::string("<pwd>") + c.pwd + "</pwd>";
        request += "</request>";
        EXPECT_EQ(f.listener->MsgHandler(0, request.data(), static_cast<int>(request.size())), c.disabled ? 0 : -1);

        EXPECT_EQ(kovtest::get_setting("Settings", "disable-tavro") == "1", c.disabled);
        EXPECT_EQ(f.service->IsDisabled(), c.disabled);
        EXPECT_EQ(kovtest::file_exists(record_path()), c.disabled);
        if (c.refusal) {
            EXPECT_TRUE(log.contains(c.refusal));
        }
        if (!c.disabled)
            continue;
        const std::string record = deciphered_record();
        EXPECT_NE(record.find("<type>disable</type>"), std::string::npos) << record;
        EXPECT_NE(record.find("<user>alice</user>"), std::string::npos) << record;
        EXPECT_NE(record.find("<reason>on a train</reason>"), std::string::npos) << record;
        EXPECT_EQ(record.find(kPasscode), std::string::npos) << record;
    }
}

// The passcode of the portal's agent-ui reaches the disable check only
// through the hip reply that carries the agent-ui.
TEST(DisableRequest, HipReplyStoresThePasscodeTheDisableChecks) {
    kovtest::ConversationFixture f;
    auto* cfg = new CKovPortalCfg();
    const std::string policy =
        std::string("<policy><agent-ui><passcode>") + kPasscode + "</passcode></agent-ui><gateways/></policy>";
    ASSERT_EQ(cfg->ParseConfig(policy.c_str(), ""), 0);
    f.service->SetPortalConfig(cfg);
    const std::string withPasscode = std::string("<request><type>disable</type><pwd>") + kPasscode + "</pwd></request>";
    EXPECT_EQ(handle(f, withPasscode), -1) << "no hip reply yet: nothing to match";

    ASSERT_EQ(f.service->SendResponseToClient(0, KOV_SERVER_HIP), 0);
    kovtest::LogCapture log;
    EXPECT_EQ(handle(f, "<request><type>disable</type><pwd>letmeout</pwd></request>"), -1);
    EXPECT_TRUE(log.contains("Tavro disabling was blocked due to signature mismatch.\n"));
    EXPECT_FALSE(f.service->IsDisabled());
    EXPECT_EQ(handle(f, withPasscode), 0);
    EXPECT_TRUE(f.service->IsDisabled());
}

// The collector's events and flags, as the check thread finds them.
class ObservedCollector : public CKovHipCollect {
public:
    using CKovHipCollect::CKovHipCollect;
    bool ManualCheck() {
        std::lock_guard lock(m_lock);
        return m_bManuallyCheckHip;
    }
    bool CheckRequested() const { return m_hCheckHipEvent->is_set(); }
    bool MissingPatchCheckRequested() const { return m_hCheckHipMissingPatchEvent->is_set(); }
};

TEST(HipRequest, ChecksAtOnceOutsideTheScheduleWithTheMissingPatches) {
    kovtest::ConversationFixture f;
    auto* collector =
        new ObservedCollector(f.service, &f.service->m_hostInformation, &f.service->m_portal, &f.service->Mode());
    ASSERT_EQ(collector->Init(), 0);
    delete f.service->m_hipCollect;  // the one the service made
    f.service->m_hipCollect = collector;  // the service deletes it
    collector->SetScheduleFlag(true);
    ASSERT_FALSE(collector->CheckRequested() || collector->MissingPatchCheckRequested() || collector->ManualCheck());

    kovtest::LogCapture log;
    EXPECT_EQ(handle(f, "<request><type>hip</type></request>"), 0);
    EXPECT_TRUE(collector->CheckRequested());
    EXPECT_FALSE(collector->GetScheduleFlag());
    EXPECT_TRUE(collector->ManualCheck());
    EXPECT_TRUE(collector->MissingPatchCheckRequested());
    // The check it asked for does not schedule the next one.
    collector->SetNextScheduledHipCheckTime(1700000000);
    EXPECT_EQ(collector->GetNextScheduledHipCheckTime(), 0);
    EXPECT_FALSE(f.agent.LastReply(kov_server_msg_name(KOV_SERVER_HIP_ACK)).empty());

    // The request's lines in order; the collector logs its own between them.
    const char* const expected[] = {"ServerThread: ProcessServerHip\n", "Set hip check event.\n",
                                    "Set hip missing patch check event.\n"};
    const std::vector<std::string> messages = log.messages();
    auto at = messages.begin();
    for (const char* line : expected) {
        at = std::find(at, messages.end(), line);
        EXPECT_NE(at, messages.end()) << line << log.all();
    }
}

}  // namespace
