#pragma once
// Stand-ins for the discovery tests: a service that records its replies to
// the agent and exposes its discovery members, a gateway list whose
// discovery results are scripted, a HIP sender that only marks its
// gateways, and an agent sink that records what the
// plug-in is told.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "hip/CKovHipCollect.h"
#include "hip/kov_hip_reporter.h"
#include "config/CKovPortalCfg.h"
#include "service/IKovAgentSink.h"
#include "service_test_support.h"

namespace kovtest {

class RecordingAgentSink : public IKovAgentSink {
public:
    void SetVpnStatus(int status, const char* message) override {
        std::lock_guard lock(lock_);
        statuses_.push_back(status);
        last_message_ = message ? message : "";
    }
    bool HasTunnelTransport() override { return transport; }
    std::vector<int> statuses() const {
        std::lock_guard lock(lock_);
        return statuses_;
    }
    std::string last_message() const {
        std::lock_guard lock(lock_);
        return last_message_;
    }
    std::atomic<bool> transport{false};

private:
    mutable std::mutex lock_;
    std::vector<int> statuses_;
    std::string last_message_;
};

// A gateway list whose discovery answers are scripted; a hook may run inside
// each discovery (e.g. to wait or to set events).
class ScriptedGatewayList : public CKovGatewayList {
public:
    using CKovGatewayList::CKovGatewayList;
    int DiscoverInternal() override {
        ++internal_calls;
        if (on_discover)
            on_discover(true);
        return internal_result.load();
    }
    int DiscoverExternal() override {
        ++external_calls;
        if (on_discover)
            on_discover(false);
        return external_result.load();
    }
    int ParseCfg(CKovPortalCfg*) override { return GetExternalCount(); }
    CKovGatewayList* NewEmptyList() const override { return new ScriptedGatewayList(m_service); }
    bool SendMessageToGateways(const char* timestamp, const char* reason) override {
        std::lock_guard lock(message_lock);
        messages.push_back(std::string(timestamp) + "|" + reason);
        return messages_accepted;
    }
    std::atomic<int> internal_result{0};
    std::atomic<int> external_result{0};
    std::atomic<int> internal_calls{0};
    std::atomic<int> external_calls{0};
    std::function<void(bool internal)> on_discover;
    std::mutex message_lock;
    std::vector<std::string> messages;
    bool messages_accepted = true;
};

// The HIP report thread's sender to the external gateways of its copy of the
// list: each is marked as sent, after a hook (e.g. a new discovery pass).
class ScriptedHipSender : public KovHipListSender {
public:
    int SendExternal(CKovGatewayList& list, const char*, const char*, const char*, const char*, const char*,
                     int serial) override {
        if (on_send)
            on_send(serial);
        for (int i = 0; i < list.GetExternalCount(); ++i)
            list.GetExternalGateway(i)->m_strLastHipSentTime = "sent";
        return 0;
    }
    std::function<void(int serial)> on_send;
};

class DiscoveryService : public TestService {
public:
    using CKovMSService::m_hipCollect;
    using CKovMSService::m_nLocalSystemError;
    using CKovMSService::m_hipState;
    using CKovMSService::m_portal;
    using CKovMSService::m_settings;

    int SendResponseToClient(int, int kind, CKovGateway* = nullptr) override {
        std::lock_guard lock(reply_lock_);
        replies_.push_back(kind);
        return 0;
    }
    std::vector<int> replies() const {
        std::lock_guard lock(reply_lock_);
        return replies_;
    }
    int count_replies(int kind) const {
        int n = 0;
        for (int k : replies())
            n += k == kind;
        return n;
    }
    // Replaces the gateway list with a scripted one (owned by the service).
    ScriptedGatewayList* use_scripted_list() {
        auto* list = new ScriptedGatewayList(this);
        delete m_gwList;
        m_gwList = list;
        return list;
    }

private:
    mutable std::mutex reply_lock_;
    std::vector<int> replies_;
};

// A HIP collector with a report set by the test.
class FixedHipCollect : public CKovHipCollect {
public:
    using CKovHipCollect::CKovHipCollect;
    void SetReport(const char* report) {
        std::lock_guard lock(m_lock);
        m_strReport = report;
    }
};

}  // namespace kovtest
