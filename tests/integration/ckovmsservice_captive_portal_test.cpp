// The service's captive-portal detection thread against a probe server in
// the test's own network namespace: the service's stop ends a probe that is
// still waiting for its answer and joins it, so no probe outlives the stop.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <string>

#include "kov_captive_portal.h"
#include "kovplatform/event.h"
#include "loopback_server.h"
#include "netns.h"
#include "service_test_support.h"

namespace {

using kovplatform::Event;
using kovplatform::EventReset;

constexpr int kSafetyNetMs = 60000;

// Probes wait long for their answer: only the stop can end them in time.
class ProbingService : public CKovMSServiceWin10 {
public:
    ProbingService() {
        m_periphery.m_nCpProbeTimeout = 600;
        m_periphery.m_nCpDetectIntervalMs = 1;
    }
};

class CaptivePortalThread : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kovtest::enter_private_network())
            GTEST_SKIP() << "no right to create a network namespace";
        for (const char* name : {"captive-portal-probe-host-1", "captive-portal-probe-host-2",
                                 "captive-portal-probe-host-3"})
            kovtest::put_setting("Settings", name, "127.0.0.1");
    }
    kovtest::ServiceStateDir dir_;
};

// Whether the peer has closed the connection, asked without waiting.
bool closed_by_peer(int socket) {
    pollfd entry{socket, POLLIN, 0};
    if (poll(&entry, 1, 0) != 1)
        return false;
    char byte;
    return recv(socket, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST_F(CaptivePortalThread, StopEndsAndJoinsAWaitingProbe) {
    Event arrived(EventReset::Manual);
    Event stopped(EventReset::Manual);
    Event checked(EventReset::Manual);
    std::atomic<bool> closed_at_stop{false};
    // The probe server reads the request and never answers.
    kovtest::LoopbackServer server("127.0.0.1", 80, [&](int client) {
        kovtest::read_http_header(client);
        arrived.set();
        stopped.wait(kSafetyNetMs);
        closed_at_stop = closed_by_peer(client);
        checked.set();
    });
    ASSERT_TRUE(server.ok());

    auto* service = new ProbingService();
    ASSERT_EQ(service->Init(), 0);
    service->StartCaptivePortalDetectionThread();
    service->TriggerCaptivePortalDetection();
    EXPECT_TRUE(arrived.wait(kSafetyNetMs)) << "no probe arrived";
    {
        CKovRequestLockGuard request(service->GetRequestLock());
        EXPECT_EQ(service->StopThreads(), 1);
    }
    EXPECT_EQ(service->m_hCaptivePortal, nullptr);
    // The probe's connection was closed before the stop returned.
    stopped.set();
    EXPECT_TRUE(checked.wait(kSafetyNetMs));
    EXPECT_TRUE(closed_at_stop.load());
    service->StopServer();
    delete service;
}

}  // namespace
