#pragma once
// A service wired like the plug-in runs it (see conversation_test_support.h)
// whose monitors a test drives: the client OS text, the user-switch record,
// the pre-logon condition and the portal request are the test's.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "conversation_test_support.h"
#include "kov_login_inputs.h"
#include "scripted_tunnel.h"

namespace kovtest {

class MonitorService : public ConversationService {
public:
    using CKovMSService::m_strPredefinedOsType;
    using CKovMSService::m_userSwitch;
    using CKovMSService::m_periphery;

    int ProcessServerPortal(int socket, const KovLoginInputs& inputs, int source) override {
        if (realPortal)
            return CKovMSService::ProcessServerPortal(socket, inputs, source);
        std::lock_guard lock(mutex);
        portalRequests.emplace_back(inputs.user.value_or(""));
        portalSources.push_back(source);
        return portalResults.empty() ? 0 : portalResults[std::min(portalRequests.size(), portalResults.size()) - 1];
    }

    bool realPortal = false;  // the portal requests go to the service's own handler
    std::mutex mutex;
    std::vector<std::string> portalRequests;  // the "user" of each request
    std::vector<int> portalSources;
    std::vector<int> portalResults;           // by call; the last one repeats
};

// The control manager, a monitor service with its in-process channel, and
// a connected scripted tunnel.
class MonitorFixture : public WiredService<MonitorService> {
public:
    explicit MonitorFixture(const char* clientOs = nullptr)
        : WiredService([clientOs](MonitorService& service) {
              if (clientOs)
                  service.m_strPredefinedOsType = clientOs;
          }) {
        HandOverTunnel(new ScriptedTunnel());
    }

    // The replies of the type the agent got so far.
    std::vector<std::string> replies(const std::string& type) {
        std::vector<std::string> out;
        for (const std::string& reply : agent.Replies())
            if (reply.find("<type>" + type + "</type>") != std::string::npos)
                out.push_back(reply);
        return out;
    }
};

}  // namespace kovtest
