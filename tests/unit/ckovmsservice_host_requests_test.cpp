// The agent's disable request as the command channel hands it over: the
// settings' block and the portal's passcode refuse it, leaving the agent as
// it was; an accepted one disables the agent and records the request,
// without its passcode, in "dalog.dat" (read back with `openssl enc`).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "conversation_test_support.h"
#include "kov_protected_file.h"
#include "log_capture.h"
#include "service_test_support.h"
#include "translate_key.h"

namespace {

constexpr char kPasscode[] = "letmein";

std::string record_path() {
    return kov_protected_file_path("dalog.dat");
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
        if (c.refusal)
            EXPECT_TRUE(log.contains(c.refusal));
        if (!c.disabled)
            continue;
        const std::string record = deciphered_record();
        EXPECT_NE(record.find("<type>disable</type>"), std::string::npos) << record;
        EXPECT_NE(record.find("<user>alice</user>"), std::string::npos) << record;
        EXPECT_NE(record.find("<reason>on a train</reason>"), std::string::npos) << record;
        EXPECT_EQ(record.find(kPasscode), std::string::npos) << record;
    }
}

}  // namespace
