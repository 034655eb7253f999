#pragma once
// A fixture with the service as the plug-in starts it: the control manager
// starts the server, replies go through the plug-in's dispatch to a
// scripted agent, and the test PKI's root is trusted; the test starts its
// portal peer in peer_.
#include <gtest/gtest.h>

#include <memory>

#include "service/win10/CControlManagerWin10.h"
#include "service/win10/CKovMSServiceWin10.h"
#include "conversation_test_support.h"
#include "kovplatform/cert_store.h"
#include "service_test_support.h"
#include "tls_peer.h"
#include "vpn_test_peer.h"

namespace kovtest {

class StartedServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = &TestPki::http_set(); }

    void SetUp() override {
        kovplatform::CertStore::root().add_encoded_certificate(read_file(pki_->cert("root")));
        start_service();
    }
    void TearDown() override { stop_service(); }

    // Starts (or starts again) the service; the hook below sees it first.
    void start_service() {
        manager_ = new CControlManagerWin10();
        g_controlManager = manager_;
        agent_.dispatch = true;
        manager_->SetAgentSink(&agent_);
        ASSERT_EQ(manager_->StartServer(), 0);
        service_ = static_cast<CKovMSServiceWin10*>(manager_->kovMSService);
        ASSERT_NE(service_, nullptr);
        prepare_service(*service_);
    }
    void stop_service() {
        if (manager_)
            manager_->StopServer();
        CControlManager::ReleaseInstance();
        manager_ = nullptr;
        service_ = nullptr;
    }

    // What a test's service needs set before it is used.
    virtual void prepare_service(CKovMSServiceWin10&) {}

    static inline const TestPki* pki_ = nullptr;
    ServiceStateDir dir_;
    ScriptedAgent agent_;
    CControlManagerWin10* manager_ = nullptr;
    CKovMSServiceWin10* service_ = nullptr;
    std::unique_ptr<VpnTestPeer> peer_;
};

}  // namespace kovtest
