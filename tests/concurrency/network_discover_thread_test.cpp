/*
 * Runs the service's discovery and HIP report threads against a scripted gateway list, a recording
 * plug-in sink and a captured log, then checks what each pass leaves behind. The log serves as the
 * clock: the discovery thread logs a line whenever it is back at its wait, and the fixture's
 * helpers count that line instead of sleeping. A typical test adds gateways, starts the thread,
 * sets the discover event, waits for the next such line and then compares state, last error,
 * plug-in statuses and call counts. Hooks in the fakes run on the service's threads, so tests
 * change them while no thread runs or while it sits at its wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CKovRequestLock.h"
#include "discovery_test_support.h"
#include "log_capture.h"
#include "service/win10/CControlManagerWin10.h"

using namespace std::chrono_literals;

namespace {

// start() and run_pass() find their place by this text, so it must match the service's log line
// exactly; otherwise both run into their time-out.
constexpr char kTopOfLoop[] = "NetworkDiscoverThread: wait for network discover event.\n";
// Needed for modern standby, where the pass is held after this line and no hook gets to report it.
constexpr char kPassStarts[] = "----Network Discover starts----";
constexpr char kSelectManual[] = "Select a gateway that you want to manually connect.";
constexpr char kUnreachable[] =
    "The network connection is unreachable or the gateway is unresponsive. Check the network connection and "
    "reconnect.";

// A service whose wait between failed passes is recorded; a scenario may
// replace it.
class PassService : public kovtest::DiscoveryService {
public:
    // Returns 5000 without waiting when no hook is set, so a failed pass is back at the top of the
    // loop at once. The lock covers the recording alone: a hook may block for long without keeping
    // a test from reading waits.
    int WaitForNextDiscovery(int ms) override {
        {
            std::lock_guard lock(waits_lock);
            waits.push_back(ms);
        }
        return next_discovery ? next_discovery(ms) : 5000;
    }
    // Not covered by waits_lock; the tests assign it before they start the thread.
    std::function<int(int)> next_discovery;
    std::mutex waits_lock;
    std::vector<int> waits;
};

class DiscoveryThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager_ = new CControlManagerWin10();
        g_controlManager = manager_;
        manager_->SetAgentSink(&sink_);
        ASSERT_EQ(service_.Init(), 0);
        list_ = service_.use_scripted_list();
        set_network(KOV_NETWORK_EXTERNAL);
    }
    // The threads end before the manager is released. The result of stop() is ignored here, so a
    // test that cares about a prompt end calls it itself.
    void TearDown() override {
        stop();
        CControlManager::ReleaseInstance();
    }

    // Internal host detection answers internal (localhost is 127.0.0.1) or
    // external.
    // A new configuration each time: one that readers hold never changes.
    void set_network(int kind) {
        auto* cfg = new CKovPortalCfg();
        cfg->m_internalHostDetection.SetHostAndIP("localhost", kind == KOV_NETWORK_INTERNAL ? "127.0.0.1" : "10.9.9.9",
                                                  nullptr, nullptr);
        service_.SetPortalConfig(cfg);
    }
    // Priority 0 makes an external gateway manual only: a pass then does not try it.
    CKovGateway* add_gateway(bool internal, int priority = 1) {
        auto* gateway = new CKovGateway(&service_, internal ? "in.example" : "out.example");
        gateway->m_nPriority = priority;
        if (internal)
            list_->AddInternalGateway(gateway);
        else
            list_->AddExternalGateway(gateway);
        return gateway;
    }

    void start() {
        // Counted before the thread exists, because it may log its first line before the create
        // call returns. Counting afterwards could include that line, and the wait for one more
        // would time out.
        int before = tops();
        ASSERT_EQ(kov_thread_create(&service_.m_hNetworkDiscover, &CKovMSService::NetworkDiscoverThread, &service_),
                  0);
        ASSERT_TRUE(wait_for_top(before + 1));
    }
    // Runs passes until the thread is back at its wait for the count-th time.
    bool wait_for_top(int count) {
        // At least count, not exactly: the thread may go round more than once between two looks at
        // the log.
        return kovtest::wait_until([&] { return tops() >= count; });
    }
    int tops() const { return static_cast<int>(count_of(kTopOfLoop)); }
    // The log is not cleared between the scenarios of one test, so a test that starts the thread
    // repeatedly has to compare with a count taken earlier.
    size_t count_of(const char* line) const {
        std::string all = log_.all();
        size_t n = 0;
        for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1))
            ++n;
        return n;
    }
    // The thread must already be at its wait, as it is after start(); otherwise its first top line
    // would be mistaken for the end of the pass.
    void run_pass() {
        int before = tops();
        service_.SetNetworkDiscoverEvent();
        ASSERT_TRUE(wait_for_top(before + 1)) << log_.all();
    }
    // Stops the threads. True when every thread ended on the quit event
    // within the service's own stop bound: a thread that kept waiting makes
    // StopThreads log that it is still running before it waits on for it.
    bool stop() {
        // Only text logged from here on is searched, so a slow stop in an earlier scenario does
        // not count against this one.
        size_t before = log_.all().size();
        {
            CKovRequestLockGuard request(service_.GetRequestLock());
            service_.StopThreads();
        }
        std::string during = log_.all().substr(before);
        return during.find("is still valid") == std::string::npos &&
               during.find("still waiting for") == std::string::npos;
    }

    // Members are destroyed in reverse order, so service_ goes before the sender, sink, log and
    // directory above it. Whatever the service uses has to stay declared ahead of it.
    kovtest::ServiceStateDir dir_;
    // The helpers read the service's progress from its log lines, so the level must be one that
    // includes them.
    kovtest::LogCapture log_{5};
    kovtest::RecordingAgentSink sink_;
    CControlManagerWin10* manager_ = nullptr;
    kovtest::ScriptedHipSender hip_sender_;  // outlives the service's threads
    PassService service_;
    kovtest::ScriptedGatewayList* list_ = nullptr;
};

// Rows fill these fields by position, and 0, 1, true and false convert into each other, so many
// swapped values would still compile. In the first row, "false, 1, false, 1, 0, 1, true, 0, 1"
// means no internal gateway, external priority 1, not on demand, edition 1, internal result 0,
// external result 1, a transport, then no internal and one external call.
struct Scenario {
    const char* name;
    int network;       // what internal host detection answers
    bool internalGw;   // an internal gateway is configured
    int externalPriority;  // -1: no external gateway
    bool onDemand;
    // 0 in the lite row, where the pass completes inside without calling either kind of gateway.
    int edition;
    int internalResult;
    int externalResult;
    bool transport;    // the plug-in has a tunnel transport
    // Expected:
    int internalCalls;
    int externalCalls;
    const char* state;
    const char* lastError;
    bool ready;
    // 1 in the rows with a transport, 0 in the others: the lite row completes discovery but has no
    // transport, so it expects 0.
    int lastVpnStatus;  // what the plug-in was told last
    // What the service holds after the pass, which can differ from network: the on demand row is
    // detected as internal yet ends as external.
    int networkType;
};

TEST_F(DiscoveryThreadTest, ScenarioTable) {
    const Scenario scenarios[] = {
        {"external success", KOV_NETWORK_EXTERNAL, false, 1, false, 1, 0, 1, true, 0, 1, "Discovery complete", "", true,
         1, KOV_NETWORK_EXTERNAL},
        {"external failure", KOV_NETWORK_EXTERNAL, false, 1, false, 1, 0, 0, false, 0, 1, "Disconnected", kUnreachable,
         false, 0, KOV_NETWORK_EXTERNAL},
        {"internal success", KOV_NETWORK_INTERNAL, true, 1, false, 1, 1, 0, true, 1, 0, "Discovery complete", "", true,
         1, KOV_NETWORK_INTERNAL},
        {"internal only, seen from outside", KOV_NETWORK_EXTERNAL, true, -1, false, 1, 0, 0, false, 0, 0,
         "Disconnected", kSelectManual, false, 0, KOV_NETWORK_EXTERNAL},
        {"all external manual only", KOV_NETWORK_EXTERNAL, false, 0, false, 1, 0, 1, false, 0, 0, "Disconnected",
         kSelectManual, false, 0, KOV_NETWORK_EXTERNAL},
        {"on demand skips the internal gateways", KOV_NETWORK_INTERNAL, true, 1, true, 1, 1, 1, true, 0, 1,
         "Discovery complete", "", true, 1, KOV_NETWORK_EXTERNAL},
        {"lite edition inside", KOV_NETWORK_INTERNAL, true, 1, false, 0, 1, 1, false, 0, 0, "Discovery complete", "",
         true, 0, KOV_NETWORK_INTERNAL},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        list_->Clear();
        set_network(s.network);
        if (s.internalGw)
            add_gateway(true);
        if (s.externalPriority >= 0)
            add_gateway(false, s.externalPriority);
        service_.SetOnDemand(s.onDemand);
        service_.m_discoveryState.SetEdition(s.edition);
        // Two rows in succession expect the manual selection text. Without this reset the second
        // would pass on the error left by the first.
        service_.SetLastError("", 0, nullptr, nullptr);
        list_->internal_result = s.internalResult;
        list_->external_result = s.externalResult;
        list_->internal_calls = 0;
        list_->external_calls = 0;
        sink_.transport = s.transport;
        // Statuses and replies pile up over the rows, so only growth proves that this pass sent
        // something; the last status alone could be the previous row's.
        size_t statusesBefore = sink_.statuses().size();
        int repliesBefore = service_.count_replies(2);
        start();
        run_pass();
        EXPECT_EQ(list_->internal_calls.load(), s.internalCalls);
        EXPECT_EQ(list_->external_calls.load(), s.externalCalls);
        EXPECT_EQ(service_.GetState(), s.state);
        EXPECT_EQ(service_.GetLastError(), s.lastError);
        EXPECT_EQ(service_.m_hNetworkDiscoverReadyEvent->is_set(), s.ready);
        auto statuses = sink_.statuses();
        ASSERT_GT(statuses.size(), statusesBefore) << "the plug-in was told nothing";
        EXPECT_EQ(statuses.back(), s.lastVpnStatus);
        EXPECT_EQ(service_.GetNetworkTypeValue(), s.networkType);
        EXPECT_GT(service_.count_replies(2), repliesBefore);  // "status" replies went out
        EXPECT_TRUE(stop());
    }
}

// The first five passes fail and the sixth succeeds. The recorded waits must be four of 20000 and
// then one of 1800000.
TEST_F(DiscoveryThreadTest, FailedPassesRetryWithGrowingWaits) {
    add_gateway(false);
    std::atomic<int> passes{0};
    list_->on_discover = [&](bool) {
        service_.m_nLocalSystemError = 2;  // the virtual adapter is late
        // Takes effect in this same pass, as the hook runs before the list gives its answer.
        if (++passes == 6)
            list_->external_result = 1;
    };
    // The retry of the portable wait: a new pass is asked for at once.
    service_.next_discovery = [&](int) {
        // After the fifth failure passes is 5, so the sixth pass is still asked for; from then on
        // no event is raised and the thread rests at the top.
        if (passes.load() < 6)
            service_.SetNetworkDiscoverEvent();
        return 5000;
    };
    start();
    service_.SetNetworkDiscoverEvent();
    // One top line from start() plus one for each of the six passes.
    ASSERT_TRUE(wait_for_top(7)) << log_.all();
    std::vector<int> waits;
    {
        // The thread is still alive, so the list is copied under its lock.
        std::lock_guard lock(service_.waits_lock);
        waits = service_.waits;
    }
    std::vector<int> expected = {20000, 20000, 20000, 20000, 1800000};
    ASSERT_GE(waits.size(), 5u);
    EXPECT_EQ(std::vector<int>(waits.begin(), waits.begin() + 5), expected);
    EXPECT_TRUE(service_.m_hNetworkDiscoverReadyEvent->is_set());  // the sixth pass worked
    EXPECT_EQ(service_.GetLastError(),
              "The virtual adapter was not set up correctly due to a delay. Tavro will try again soon. If the issue "
              "persists, try restarting your system.");
}

// No discovery thread runs here, so the events stay as the test leaves them. The qualified calls
// reach the service's own wait, past the recording override.
TEST_F(DiscoveryThreadTest, PortableWaitBetweenPasses) {
    service_.SetOnDemand(false);
    // Time-out: a new pass is asked for; the wait stays (it is not 5 s).
    EXPECT_EQ(service_.CKovMSService::WaitForNextDiscovery(30), 30);
    EXPECT_TRUE(service_.IsNetworkDiscoverSet());
    service_.m_hNetworkDiscoverEvent->reset();
    service_.SetOnDemand(true);
    EXPECT_EQ(service_.CKovMSService::WaitForNextDiscovery(30), 30);
    EXPECT_FALSE(service_.IsNetworkDiscoverSet());  // on demand: no retry
    service_.m_hNetworkDiscoverReadyEvent->set();
    EXPECT_EQ(service_.CKovMSService::WaitForNextDiscovery(30), 5000);
    service_.m_hNetworkDiscoverReadyEvent->reset();
    // Stays set until it is reset, so one call ends both waits below; each returns 0 long before
    // its 60000 ms are over.
    service_.SetThreadsQuitEvent();
    EXPECT_EQ(service_.CKovMSService::WaitForNextDiscovery(60000), 0);
    EXPECT_EQ(service_.WaitForNextRetry(60000), 0);
    service_.m_hThreadsQuitEvent->reset();
    // A retry wait that runs out returns 30000 whatever time it was given, here 10.
    EXPECT_EQ(service_.WaitForNextRetry(10), 30000);
}

TEST_F(DiscoveryThreadTest, TerminalPathsTellThePlugin) {
    add_gateway(false);
    start();
    // A disabled agent.
    service_.SetAgentEnabled(false);
    size_t before = sink_.statuses().size();
    run_pass();
    ASSERT_GT(sink_.statuses().size(), before);
    EXPECT_EQ(sink_.statuses().back(), QV_VPN_STATUS_DISCONNECTED);
    EXPECT_EQ(list_->external_calls.load(), 0);
    service_.SetAgentEnabled(true);

    // A cached configuration whose credentials the gateway refused.
    service_.m_portal.SetStatus(2);
    // Replacing the hook with the thread running works because run_pass() returned only once the
    // thread was back at its wait.
    list_->on_discover = [&](bool) { list_->GetExternalGateway(0)->m_bInvalidUserCredential = 1; };
    before = sink_.statuses().size();
    run_pass();
    ASSERT_GT(sink_.statuses().size(), before);
    EXPECT_EQ(sink_.statuses().back(), QV_VPN_STATUS_DISCONNECTED);
    service_.m_portal.SetStatus(1);

    // A gateway that rejects the credentials' format asks the agent for new ones.
    list_->on_discover = [&](bool) {
        service_.CheckPrivateHeader("invalid-user-passwd-format", list_->GetExternalGateway(0));
    };
    run_pass();
    // Counted over the whole test, so it also shows that the two earlier passes asked for no
    // credentials.
    EXPECT_EQ(service_.count_replies(11), 1);
}

TEST_F(DiscoveryThreadTest, MandateWaitTellsTheConnectAndEndsOnQuit) {
    add_gateway(false);
    service_.m_discoveryState.SetFedMandateEnabled(true);
    // Created directly, since start() would wait for the top of the loop and this test wants the
    // thread held by the mandate.
    ASSERT_EQ(kov_thread_create(&service_.m_hNetworkDiscover, &CKovMSService::NetworkDiscoverThread, &service_), 0);
    service_.SetNetworkDiscoverEvent();  // a connect arrives; nothing answers the terms here
    kovtest::wait_until([&] { return !sink_.statuses().empty(); });
    ASSERT_FALSE(sink_.statuses().empty());
    EXPECT_EQ(sink_.statuses().back(), QV_VPN_STATUS_DISCONNECTED);
    EXPECT_EQ(list_->external_calls.load(), 0);
    EXPECT_TRUE(stop());

    // Accepted: the pending pass runs.
    add_gateway(false);
    ASSERT_EQ(kov_thread_create(&service_.m_hNetworkDiscover, &CKovMSService::NetworkDiscoverThread, &service_), 0);
    // Set before the mandate event, which is what lets the thread go on to the gateways.
    list_->external_result = 1;
    service_.m_hFedMandateEvent->set();
    kovtest::wait_until([&] { return list_->external_calls.load() != 0; });
    EXPECT_EQ(list_->external_calls.load(), 1);
}

// Each wait lasts longer than the service's stop bound, so a wait that the
// quit does not end shows in the log.
TEST_F(DiscoveryThreadTest, QuitEndsEveryWait) {
    constexpr int kLongWaitMs = 2 * KOV_THREAD_STOP_WAIT_MS;
    // Set by hooks on the discovery thread, hence atomic; standby is touched by the test's thread
    // alone.
    std::atomic<bool> waiting{false};
    bool standby = false;
    struct Case {
        const char* name;
        // Runs after the common defaults are restored and before start(), so a case sets only what
        // differs.
        std::function<void()> arrange;
    } cases[] = {
        {"waiting for a pass", [] {}},
        {"between internal gateway attempts",
         [&] {
             set_network(KOV_NETWORK_INTERNAL);
             list_->on_discover = [&](bool internal) {
                 if (internal) {
                     // Set just before the wait, so the quit may come first; the quit event stays
                     // set, and the wait then ends at once.
                     waiting = true;
                     service_.WaitForNextRetry(kLongWaitMs);
                 }
             };
         }},
        {"between failed passes",
         [&] {
             service_.next_discovery = [&](int) {
                 waiting = true;
                 // Must name the base class: the plain call would go through the override back
                 // into this hook without end.
                 return service_.CKovMSService::WaitForNextDiscovery(kLongWaitMs);
             };
         }},
        {"in modern standby",
         [&] {
             standby = true;
             service_.SetInModernStandby(true);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        list_->Clear();
        add_gateway(false);
        add_gateway(true);
        // The previous case's thread has ended by now, so its hooks can be dropped without racing
        // it.
        list_->on_discover = nullptr;
        service_.next_discovery = nullptr;
        service_.SetInModernStandby(false);
        set_network(KOV_NETWORK_EXTERNAL);
        waiting = false;
        standby = false;
        c.arrange();
        start();
        size_t passes = count_of(kPassStarts);
        int tops_before = tops();
        service_.SetNetworkDiscoverEvent();
        // The thread reaches its wait: a hook says so, or the pass has begun
        // (modern standby holds it there), or it is back at the top.
        ASSERT_TRUE(kovtest::wait_until([&] {
            return waiting.load() || (standby && count_of(kPassStarts) > passes) ||
                   tops() > tops_before;
        }));
        EXPECT_TRUE(stop());
        EXPECT_EQ(service_.GetRunningThreadCount(), 0);
        // An event left over would start a pass in the next case before its counts are taken.
        service_.m_hNetworkDiscoverEvent->reset();
    }
}

TEST_F(DiscoveryThreadTest, HipResultsGoBackOnlyWithoutANewPass) {
    auto* hip = new kovtest::FixedHipCollect(&service_, &service_.m_hostInformation, &service_.m_portal, &service_.Mode());
    ASSERT_EQ(hip->Init(), 0);
    hip->SetReport("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hip-report name=\"hip-report\">\n"
                   "\t<categories>\n\t\t<entry name=\"host-info\">\n\t\t\t<os>x</os>\n\t\t</entry>\n"
                   "\t</categories>\n</hip-report>\n");
    // Swapped before the report thread starts, so that thread cannot meet the deleted collector.
    delete service_.m_hipCollect;
    service_.m_hipCollect = hip;
    CKovGateway* live = add_gateway(false);
    // With the ready event below, this stands in for a finished external pass, as no discovery
    // thread runs in this test.
    service_.SetNetworkTypeValue(KOV_NETWORK_EXTERNAL);
    service_.m_hNetworkDiscoverReadyEvent->set();
    service_.m_hipReporter.SetListSender(&hip_sender_);
    ASSERT_EQ(kov_thread_create(&service_.m_hHipReport, &CKovMSService::HipReportThread, &service_), 0);

    // A "status" reply goes out whether the result is dropped or kept, so it marks the end of
    // either cycle; the gateway's sent time then tells the two apart.
    auto run_cycle = [&] {
        int before = service_.count_replies(2);
        service_.m_hostInformation.ReportReadyEvent()->set();
        kovtest::wait_until([&] { return service_.count_replies(2) != before; });
        ASSERT_GT(service_.count_replies(2), before);
    };
    // A discovery pass starts while the report is on its way: dropped.
    hip_sender_.on_send = [&](int) { service_.RaiseNetworkDiscoverSN(); };
    run_cycle();
    EXPECT_TRUE(live->m_strLastHipSentTime.IsEmpty());
    // Otherwise the gateways' HIP state comes back.
    hip_sender_.on_send = nullptr;
    run_cycle();
    EXPECT_EQ(live->m_strLastHipSentTime, "sent");
    EXPECT_TRUE(stop());
}

}  // namespace
