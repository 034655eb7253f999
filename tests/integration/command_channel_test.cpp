// The command channel against an independent agent written in Python: a
// request whose header arrives byte by byte is handled; malformed lengths
// and a wrong key end the connection, and the listener takes the next one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "hip/CKovHipCollect.h"
#include "service/CKovListener.h"
#include "command_channel_support.h"
#include "conversation_test_support.h"
#include "log_capture.h"
#include "service_test_support.h"

namespace {

// Starts the listener on a free port and waits until it listens. The
// agents of a test follow each other without the pause between them.
void start_listening(CKovListener& listener, int nextAgentWaitMs = 0) {
    listener.SetPort(0);
    listener.SetReceiveTimeoutMs(50);
    listener.SetNextAgentWaitMs(nextAgentWaitMs);
    ASSERT_EQ(listener.Start(), 0);
    kovtest::wait_until([&] { return listener.IsListening(); });
    ASSERT_TRUE(listener.IsListening());
}

TEST(CommandChannel, FramingHoldsAgainstAnIndependentClient) {
    kovtest::ConversationFixture f;
    CKovListener listener(f.service);
    ASSERT_NO_FATAL_FAILURE(start_listening(listener));
    const uint16_t port = listener.GetBoundPort();

    for (const char* bad : {"header:-5", "header:99999999999", "header:abc", "header:12a", "header:0", "wrongkey"}) {
        EXPECT_EQ(kovtest::run_channel_client(port, bad), "closed") << bad;
        EXPECT_FALSE(f.service->m_gatewayChoice.UseSslTunnel()) << bad;
    }
    EXPECT_EQ(kovtest::run_channel_client(port, "valid"), "open");
    kovtest::wait_until([&] { return f.service->m_gatewayChoice.UseSslTunnel(); });
    EXPECT_TRUE(f.service->m_gatewayChoice.UseSslTunnel());
    EXPECT_EQ(listener.GetLastKind(), 46);
    listener.Stop();
    EXPECT_FALSE(listener.IsListening());
}

// Before its first agent the listener takes the enforcer's state (not
// enforced here: a stale "enforced" goes) and the agent's disable state
// from the settings. The agent's "hip" request starts a check at once,
// outside the schedule, and is acknowledged.
TEST(CommandChannel, ListenerTakesTheServiceStateAndHandsOnAHipRequest) {
    kovtest::WiredService<kovtest::ConversationService> f;
    f.service->Mode().SetEnforcerEnabled(true);
    kovtest::put_setting("Settings", "disable-tavro", "1");
    ASSERT_TRUE(f.service->IsAgentEnabled());
    CKovHipCollect* hip = f.service->GetHipCollect();
    ASSERT_NE(hip, nullptr);
    hip->SetScheduleFlag(true);

    CKovListener listener(f.service);
    ASSERT_NO_FATAL_FAILURE(start_listening(listener));
    EXPECT_EQ(kovtest::run_channel_client(listener.GetBoundPort(), "request:<request><type>hip</type></request>"),
              "open");
    auto acknowledged = [&] { return !f.agent.LastReply("hip-ack").empty(); };
    ASSERT_TRUE(kovtest::wait_until(acknowledged));
    EXPECT_EQ(listener.GetLastKind(), 12);
    EXPECT_FALSE(hip->GetScheduleFlag());
    hip->SetNextScheduledHipCheckTime(12345);
    EXPECT_EQ(hip->GetNextScheduledHipCheckTime(), 0) << "the next scheduled check is skipped";
    // Both were taken before the agent was served.
    EXPECT_FALSE(f.service->Mode().EnforcerEnabled());
    EXPECT_FALSE(f.service->IsAgentEnabled());
    listener.Stop();
}

// Once an agent left, the listener takes the next connection only after a
// pause, which a stop ends.
TEST(CommandChannel, NextAgentWaitsForThePauseThatAStopEnds) {
    kovtest::ConversationFixture f;
    kovtest::LogCapture log;
    CKovListener listener(f.service);
    ASSERT_NO_FATAL_FAILURE(start_listening(listener, 24 * 3600 * 1000));
    const uint16_t port = listener.GetBoundPort();
    EXPECT_EQ(kovtest::run_channel_client(port, "valid"), "open");
    ASSERT_TRUE(kovtest::wait_until([&] { return log.contains("close client socket\n"); }));

    int next = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(next, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_EQ(::connect(next, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // While pausing the listener never accepts it; the look is bounded.
    auto connections = [&] {
        const std::string all = log.all();
        size_t count = 0;
        for (size_t at = all.find("New Connection("); at != std::string::npos; at = all.find("New Connection(", at + 1))
            ++count;
        return count;
    };
    EXPECT_FALSE(kovtest::wait_until([&] { return connections() > 1; }, std::chrono::seconds(2)));
    listener.Stop();
    ::close(next);
    EXPECT_EQ(connections(), 1u);
    EXPECT_FALSE(log.contains("failed to wait for server thread quit done"));
    EXPECT_TRUE(log.contains("ServerThread exited\n"));
    EXPECT_FALSE(listener.IsListening());
}

// The agent's FIPS-CC initialization failure (kind 45) puts the service into
// FIPS-disabled mode; a listener that starts in that mode stops at once.
TEST(CommandChannel, FipsInitializationFailureDisablesTheService) {
    kovtest::ConversationFixture f;
    {
        CKovListener listener(f.service);
        ASSERT_NO_FATAL_FAILURE(start_listening(listener));
        EXPECT_EQ(kovtest::run_channel_client(listener.GetBoundPort(), "fips-failed"), "open");
        kovtest::wait_until([&] { return listener.GetLastKind() == 45; });
        EXPECT_EQ(listener.GetLastKind(), 45);
        kovtest::wait_until([&] { return kovtest::get_setting("Settings", "fips-cc-mode-failed") == "yes"; });
        EXPECT_EQ(kovtest::get_setting("Settings", "fips-cc-mode-failed"), "yes");
        EXPECT_EQ(kovtest::get_setting("Settings", "fips-cc-mode-qvs-selftest-result"), "failed");
        listener.Stop();
    }
    f.service->NotifyQvaFipsStatus();  // the agent is told
    struct SeenListening : CKovListener {
        using CKovListener::CKovListener;
        void OnListening() override { listened = true; }
        std::atomic<bool> listened{false};
    } again(f.service);
    again.SetPort(0);
    ASSERT_EQ(again.Start(), 0);
    EXPECT_TRUE(kovtest::wait_until([&] { return again.listened.load() && !again.IsListening(); }));
}

// A loopback port that another socket listens on: the listener's bind is
// tried again until a stop ends the tries, and it never listens.
TEST(CommandChannel, BindRefusedIsTriedAgainUntilTheStop) {
    struct Holder {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ~Holder() {
            if (fd >= 0)
                ::close(fd);
        }
    } holder;
    ASSERT_GE(holder.fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder.fd, 1), 0);
    ASSERT_EQ(::getsockname(holder.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);

    kovtest::ConversationFixture f;
    kovtest::LogCapture log;
    struct RefusedListener : CKovListener {
        using CKovListener::CKovListener;
        void OnBindFailed() override { bindFailed = true; }
        std::atomic<bool> bindFailed{false};
    } listener(f.service);
    listener.SetPort(ntohs(address.sin_port));
    ASSERT_EQ(listener.Start(), 0);
    EXPECT_TRUE(kovtest::wait_until([&] { return log.contains("listenSocket bind failed: 19, "); }));
    listener.Stop();
    EXPECT_TRUE(log.contains("listenSocket bind failed: 20, "));
    EXPECT_TRUE(listener.bindFailed.load());
    EXPECT_FALSE(listener.IsListening());
}

}  // namespace
