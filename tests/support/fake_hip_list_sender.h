#pragma once
// A sender of the HIP report thread's cycles for tests: records each send
// (to the external or the internal gateways of the copy of the list, with
// what was sent) and answers 0, after a hook a test may set (e.g. one that
// starts a new discovery round while the report is out).
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "hip/kov_hip_reporter.h"

namespace kovtest {

class FakeHipListSender : public KovHipListSender {
public:
    struct Send {
        bool internal = false;
        std::string bestGateway;  // the copy's best gateway ("" when none)
        std::string digest;
        std::string ipv4;
        std::string ipv6;
        std::string head;
        std::string report;
        int serial = 0;
        int maxDelayMs = 0;
    };

    int SendExternal(CKovGatewayList& list, const char* digest, const char* ipv4, const char* ipv6, const char* head,
                     const char* report, int serial) override {
        return Record(list, false, digest, ipv4, ipv6, head, report, serial, 0);
    }
    int SendInternal(CKovGatewayList& list, const char* digest, const char* ipv4, const char* ipv6, const char* head,
                     const char* report, int serial, int maxDelayMs) override {
        return Record(list, true, digest, ipv4, ipv6, head, report, serial, maxDelayMs);
    }

    std::vector<Send> sends() const {
        std::lock_guard lock(lock_);
        return sends_;
    }
    int count(bool internal) const {
        int n = 0;
        for (const Send& send : sends())
            n += send.internal == internal;
        return n;
    }

    // Runs before each send is recorded, with the list it goes through.
    std::function<void(CKovGatewayList& list)> onSend;

private:
    int Record(CKovGatewayList& list, bool internal, const char* digest, const char* ipv4, const char* ipv6,
               const char* head, const char* report, int serial, int maxDelayMs) {
        if (onSend)
            onSend(list);
        Send send;
        send.internal = internal;
        send.bestGateway = list.m_pBestGateway && list.m_pBestGateway->GetHost() ? list.m_pBestGateway->GetHost() : "";
        send.digest = digest ? digest : "";
        send.ipv4 = ipv4 ? ipv4 : "";
        send.ipv6 = ipv6 ? ipv6 : "";
        send.head = head ? head : "";
        send.report = report ? report : "";
        send.serial = serial;
        send.maxDelayMs = maxDelayMs;
        std::lock_guard lock(lock_);
        sends_.push_back(std::move(send));
        return 0;
    }

    mutable std::mutex lock_;
    std::vector<Send> sends_;
};

}  // namespace kovtest
