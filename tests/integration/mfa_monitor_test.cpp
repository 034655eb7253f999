// The multi-factor notice monitor against notices sent from python over
// IPv4 and IPv6 loopback: a valid notice gives one "mfa-notification"
// reply; the refusal table gives none; a burst raises one prompt at a time.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/CKovPortalCfg.h"
#include "conversation_test_support.h"
#include "kovplatform/thread.h"
#include "log_capture.h"

namespace {

constexpr char kSent[] = "CKovMSService::MFAuthHandleMsg: MFA message is sent to QvA.\n";
constexpr char kWaiting[] = "MFA thread waiting for events.\n";

uint16_t free_udp6_port() {
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin6_port);
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The agent holds the first MFA prompt until the test lets it go.
class HoldingAgent : public kovtest::ScriptedAgent {
public:
    int SendResponseToQva(const char* text) override {
        if (hold && std::string(text).find("<type>mfa-notification</type>") != std::string::npos) {
            hold = false;
            entered.set();
            release.wait(60000);
        }
        return ScriptedAgent::SendResponseToQva(text);
    }
    bool hold = false;
    kovplatform::Event entered{kovplatform::EventReset::Manual};
    kovplatform::Event release{kovplatform::EventReset::Manual};
};

class MfaMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        f_.manager->SetAgentSink(&agent_);
        auto* cfg = new CKovPortalCfg();
        cfg->SetAttrValue("mfa-listening-port", std::to_string(port_).c_str());
        cfg->SetAttrValue("mfa-notification-msg", "Approve the access");
        cfg->AddMfaTrustedHost("*.example.test");
        cfg->AddMfaTrustedHost("mfa.corp.test");
        f_.service->SetPortalConfig(cfg);
        ASSERT_EQ(f_.service->StartMFAuthMonitor(), 0);
        ASSERT_TRUE(kovtest::wait_until([&] { return log_.contains(kWaiting); }));
    }
    void TearDown() override {
        agent_.release.set();
        f_.service->m_hMFAQuitEvent->set();
        ASSERT_TRUE(f_.service->m_hMFAMonitor->join(60000));
        EXPECT_EQ(f_.service->GetRunningThreadCount(), 0);
        kov_thread_close(&f_.service->m_hMFAMonitor);
    }

    void send(const char* host, const char* shape, const std::vector<std::string>& urls) {
        std::string command = "/usr/bin/python3 " + kovtest::source_dir() + "/peers/mfa_notice_sender.py " + host +
                              " " + std::to_string(port_) + " " + shape;
        for (const std::string& url : urls)
            command += " " + quoted(url);
        ASSERT_EQ(kovtest::run_command(command), 0) << command;
    }
    std::vector<std::string> mfa_replies() {
        std::vector<std::string> out;
        for (const std::string& reply : agent_.Replies())
            if (reply.find("<type>mfa-notification</type>") != std::string::npos)
                out.push_back(reply);
        return out;
    }
    // count replies were sent and the thread waits again after the last.
    bool settled(size_t count) {
        return kovtest::wait_until([&] {
            if (mfa_replies().size() != count)
                return false;
            std::vector<std::string> lines = log_.messages();
            for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
                if (*it == kWaiting)
                    return true;
                if (*it == kSent)
                    return false;
            }
            return false;
        });
    }

    kovtest::LogCapture log_;
    kovtest::ConversationFixture f_;
    HoldingAgent agent_;
    uint16_t port_ = free_udp6_port();
};

TEST_F(MfaMonitorTest, ValidNoticeOverIPv4AndIPv6GivesItsReplyOnce) {
    size_t expected = 0;
    for (const char* host : {"127.0.0.1", "::1"}) {
        for (const char* shape : {"url", "skip"}) {
            std::string url = std::string("https://a.example.test/auth?via=") + (host[0] == ':' ? "six" : "four");
            send(host, shape, {url});
            ASSERT_TRUE(settled(++expected)) << host << " " << shape;
            const std::string reply = mfa_replies().back();
            EXPECT_NE(reply.find("<mfa-auth-url>" + url + "</mfa-auth-url>"), std::string::npos) << reply;
            EXPECT_NE(reply.find("<mfa-notification-msg>Approve the access</mfa-notification-msg>"), std::string::npos);
        }
    }
    EXPECT_TRUE(log_.contains("MFA received ") && log_.contains("from ::ffff:127.0.0.1\n"));
}

TEST_F(MfaMonitorTest, RefusedNoticesGiveNoReply) {
    struct Case {
        const char* shape;
        std::string url;
        const char* line;
    } cases[] = {
        {"url", "ftp://mfa.corp.test/a?b=1", "CKovMSService::MFAuthHandleMsg: received unsafe url\n"},
        {"url", "https://evil.test/a?b=1", "is not in the trusted host list.\n"},
        {"url", "https://mfa.corp.test@evil.test/a?b=1", "is not in the trusted host list.\n"},
        {"url", "https://mfa.corp.test/a;id?b=1", "is not safe string\n"},
        {"url", "https://mfa.corp.test/`id`?b=1", "is not safe string\n"},
        {"url", "https://mfa.corp.test/a?b=1 2", "The part of MFA url"},
        {"url", "https://mfa.corp.test/a?b=$(id)", "The part of MFA url"},
        {"url", "https://mfa.corp.test/a", "Cannot find question mark in MFA url"},
        {"zero", "", "CKovMSService::MFAuthHandleMsg: received unsafe url\n"},
        {"overrun", "https://mfa.corp.test/a?b=1", "bigger than buffer length"},
        {"head", "", "no url in the message\n"},
    };
    size_t markers = 0;
    for (const Case& c : cases) {
        log_.clear();
        send("::1", c.shape, {c.url});
        std::string marker = "https://mfa.corp.test/ok?n=" + std::to_string(markers);
        send("127.0.0.1", "url", {marker});
        ASSERT_TRUE(settled(++markers)) << c.url;
        EXPECT_TRUE(log_.contains(c.line)) << c.url;
        EXPECT_NE(mfa_replies().back().find(marker), std::string::npos) << c.url;
    }
    f_.service->Mode().SetHeadless(true);
    log_.clear();
    send("::1", "url", {"https://mfa.corp.test/a?b=1"});
    EXPECT_TRUE(kovtest::wait_until([&] { return log_.contains("HeadlessMode: don't support MFA notification\n"); }));
    EXPECT_EQ(mfa_replies().size(), markers);
}

TEST_F(MfaMonitorTest, BurstRaisesOnePromptAtATime) {
    agent_.hold = true;
    send("127.0.0.1", "url", {"https://mfa.corp.test/a?first=1"});
    ASSERT_TRUE(agent_.entered.wait(60000));
    std::vector<std::string> burst;
    for (int i = 0; i < 20; ++i)
        burst.push_back("https://mfa.corp.test/a?burst=" + std::to_string(i));
    send("127.0.0.1", "url", burst);
    agent_.release.set();
    ASSERT_TRUE(settled(1));
    // The queued notices are drained once the prompt has ended.
    EXPECT_TRUE(kovtest::wait_until(
        [&] { return log_.contains("MFA: 20 notices that came while a prompt was raised are dropped\n"); }));
    // The next notice raises a prompt again.
    send("::1", "url", {"https://mfa.corp.test/a?next=1"});
    ASSERT_TRUE(settled(2));
}

}  // namespace
