// The command channel against an independent agent written in Python: a
// request whose header arrives byte by byte is handled; malformed lengths
// and a wrong key end the connection, and the listener takes the next one.
#include <gtest/gtest.h>

#include "CKovListener.h"
#include "command_channel_support.h"
#include "conversation_test_support.h"

namespace {

TEST(CommandChannel, FramingHoldsAgainstAnIndependentClient) {
    kovtest::ConversationFixture f;
    CKovListener listener(f.service);
    listener.SetPort(0);
    listener.SetReceiveTimeoutMs(50);
    ASSERT_EQ(listener.Start(), 0);
    kovtest::wait_until([&] { return listener.IsListening(); });
    ASSERT_TRUE(listener.IsListening());
    const uint16_t port = listener.GetBoundPort();

    for (const char* bad : {"header:-5", "header:99999999999", "header:abc", "header:12a", "header:0", "wrongkey"}) {
        EXPECT_EQ(kovtest::run_channel_client(port, bad), "closed") << bad;
        EXPECT_FALSE(f.service->m_bUseSslTunnel) << bad;
    }
    EXPECT_EQ(kovtest::run_channel_client(port, "valid"), "open");
    kovtest::wait_until([&] { return f.service->m_bUseSslTunnel; });
    EXPECT_TRUE(f.service->m_bUseSslTunnel);
    EXPECT_EQ(listener.GetLastKind(), 46);
    listener.Stop();
    EXPECT_FALSE(listener.IsListening());
}

}  // namespace
