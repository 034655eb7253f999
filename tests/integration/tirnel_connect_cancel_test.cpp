// A Disconnect during a connect ends it promptly, whatever the connect waits
// for: a portal name whose resolution never gets an answer, or a portal that
// accepts the connection and never says a word. Both run in private network
// and mount namespaces: the resolver is pointed at a silent DNS server on
// loopback through a resolv.conf mounted over the system's, whose time-out
// is 60 s (30 s, two tries). "Promptly" is read from the silent peers' own
// state when Connect returns: the resolver had not sent its query again, the
// silent portal still held the connection (it gives up after 20 s).
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tunnel/CControlManager.h"
#include "TirnelImpl.h"
#include "blackhole_peers.h"
#include "kov_connect_cancel.h"
#include "log_capture.h"
#include "netns.h"
#include "scoped_state_dir.h"
#include "test_support.h"
#include "tirnel_test_channel.h"

namespace {

using namespace std::chrono_literals;

// Set up once, while the process has one thread: private namespaces and the
// resolver pointed at 127.0.0.1.
class CancelNetwork {
public:
    static CancelNetwork& get() {
        static CancelNetwork network;
        return network;
    }
    bool ok() const { return ok_; }

private:
    CancelNetwork() {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return;
        if (!kovtest::enter_private_network())
            return;
        kovtest::write_file(files_.file("resolv.conf"), "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n");
        ok_ = mount(files_.file("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    }

    kovtest::TempDir files_;
    bool ok_ = false;
};

class ConnectCancelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CancelNetwork::get(); }
    void SetUp() override {
        if (!CancelNetwork::get().ok())
            GTEST_SKIP() << "private network and mount namespaces are not available";
        // The process's plug-in, as the background task makes it.
        g_qvi.store(&plugin_);
    }
    void TearDown() override { g_qvi.store(nullptr); }

    struct Outcome {
        bool returned = false;  // Connect and Disconnect both returned
        bool prompt = false;    // the silent peer had not given up by then
    };

    // Connects to portal, waits until the silent peer has the client's
    // request (contacted), disconnects from another thread, and waits for
    // both calls to return; patient() is read at that moment.
    Outcome connect_then_disconnect(const std::string& portal, const std::function<bool()>& contacted,
                                    const std::function<bool()>& patient) {
        Outcome outcome;
        std::atomic<int> returned{0};
        const std::shared_ptr<kovplatform::MemoryVpnChannel>& profile = channel(portal);
        std::thread connector([&] {
            try {
                plugin_.Connect(profile);
            } catch (const kovplatform::PlatformError&) {
                // judged below through the channel
            }
            returned.fetch_add(1);
        });
        EXPECT_TRUE(kovtest::wait_until(contacted, 60s)) << "the client never reached the silent peer; " << account();
        std::thread disconnector([&] {
            plugin_.Disconnect(channel_);
            returned.fetch_add(1);
        });
        // The deadline is only a safety net, past the resolver's time-out.
        outcome.returned = kovtest::wait_until([&] { return returned.load() == 2; }, 120s);
        outcome.prompt = patient();
        connector.join();
        disconnector.join();
        return outcome;
    }

    const std::shared_ptr<kovplatform::MemoryVpnChannel>& channel(const std::string& portal) {
        if (!channel_)
            channel_ = kovtest::make_channel({std::vector<std::string>{portal}, std::nullopt, ""});
        return channel_;
    }

    bool logged(const std::string& line) const {
        for (const std::string& message : channel_->diagnostic_messages())
            if (message.find(line) != std::string::npos)
                return true;
        return false;
    }

    // What the channel was told, for a failure's message.
    std::string account() const {
        std::string text;
        for (const std::string& message : channel_->termination_messages())
            text += "terminated: " + message + "\n";
        for (const std::string& message : channel_->diagnostic_messages())
            text += message + "\n";
        return text + log_.all();
    }

    // The connect to portal, disconnected once the silent peer has the
    // request, ended while the peer was still patient: as cancelled, with no
    // failure text that blames the network, and nothing of the agent left.
    void expect_prompt_cancel(const std::string& portal, const std::function<bool()>& contacted,
                              const std::function<bool()>& patient) {
        Outcome outcome = connect_then_disconnect(portal, contacted, patient);
        ASSERT_TRUE(outcome.returned) << account();
        EXPECT_TRUE(outcome.prompt) << "Connect returned only after the silent peer's time-out";
        EXPECT_TRUE(logged("Connect was cancelled by Disconnect.")) << account();
        EXPECT_TRUE(channel_->termination_messages().empty());
        EXPECT_EQ(g_controlManager, nullptr);
        EXPECT_FALSE(kov_connect_cancelled());
    }

    kovtest::ScopedStateDir dir_;
    kovtest::LogCapture log_;
    TirnelImpl plugin_;
    std::shared_ptr<kovplatform::MemoryVpnChannel> channel_;
};

TEST_F(ConnectCancelTest, DisconnectAbandonsAPortalNameThatNeverResolves) {
    kovtest::SilentDnsServer dns;
    ASSERT_TRUE(dns.ok());
    expect_prompt_cancel("portal.silent.test", [&] { return dns.queries() > 0; },
                         [&] { return !dns.retransmitted(); });
}

TEST_F(ConnectCancelTest, DisconnectAbandonsAPortalThatNeverAnswers) {
    kovtest::SilentTcpServer portal(20s);
    ASSERT_TRUE(portal.ok());
    expect_prompt_cancel("127.0.0.1:" + std::to_string(portal.port()), [&] { return portal.accepted() > 0; },
                         [&] { return !portal.gave_up(); });
}

// After a cancelled connect, the next one goes through the stages again
// (the cancellation ended with the stop): it reaches the silent portal.
TEST_F(ConnectCancelTest, AConnectAfterACancelledOneStartsAgain) {
    kovtest::SilentTcpServer portal(20s);
    ASSERT_TRUE(portal.ok());
    const std::string address = "127.0.0.1:" + std::to_string(portal.port());
    connect_then_disconnect(address, [&] { return portal.accepted() > 0; }, [] { return true; });
    const int before = portal.accepted();
    expect_prompt_cancel(address, [&] { return portal.accepted() > before; }, [&] { return !portal.gave_up(); });
}

}  // namespace
