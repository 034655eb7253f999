#pragma once
// The HIP report thread's work: after a successful discovery pass (or the
// collector's schedule) it turns the collector's report into the text the
// gateways receive and sends it through a private copy of the gateway list,
// outside the request lock; the gateways' HIP results go back into the live
// list only under the lock and only when no new discovery pass started. It
// reaches the service only through IKovHostInformationHost.
#include <cstdint>

#include "CString.h"
#include "kov_agent_notifier.h"
#include "hip/kov_host_information_host.h"
#include "gateway/kov_discovery_trigger.h"
#include "kov_service_mode.h"
#include "kov_service_signals.h"

class CKovGatewayList;
class KovDeviceIdentity;
class KovHostInformation;
class KovUserIdentity;

// How a cycle's report reaches the gateways of its copy of the list: through
// the list's own senders unless another is put in (tests script theirs).
class KovHipListSender {
public:
    virtual ~KovHipListSender() = default;
    // CKovGatewayList::HipSendExternal and HipSendInternal on list.
    virtual int SendExternal(CKovGatewayList& list, const char* digest, const char* ipv4, const char* ipv6,
                             const char* head, const char* report, int serial);
    virtual int SendInternal(CKovGatewayList& list, const char* digest, const char* ipv4, const char* ipv6,
                             const char* head, const char* report, int serial, int maxDelayMs);
};

class KovHipReporter {
public:
    // threads: the host information whose quit event ends the report thread
    // and whose collector holds the report; device and user: who the report
    // is about; agent: told when the results changed.
    KovHipReporter(IKovHostInformationHost& host, KovServiceSignals& signals, KovDiscoveryTrigger& discovery,
                   const KovServiceMode& mode, KovHostInformation& threads, const KovDeviceIdentity& device,
                   const KovUserIdentity& user, IKovAgentNotifier& agent)
        : m_host(host), m_signals(signals), m_discovery(discovery), m_mode(mode), m_threads(threads),
          m_device(device), m_user(user), m_agent(agent) {}
    KovHipReporter(const KovHipReporter&) = delete;
    KovHipReporter& operator=(const KovHipReporter&) = delete;

    // ---- the report's pieces -------------------------------------------------------
    // "Max_Hip_Report_Sending_Delay" in seconds (default 1800, at most 3600).
    static int GetHipMaxSendingDelaySeconds();
    // The managed status and serial number inserted after the host-info entry.
    static CString InsertManagedBlock(const CString& report, int managedStatus, const char* serialNumber);
    // The report past its plain prefix, URL-encoded.
    static CString EncodeHipReport(const CString& report);
    // The MD5 of the encoded part, each byte as "%x".
    static CString HipReportDigest(const CString& encoded);
    static CString BuildHipReportHead(const CString& encoded, const char* digest, const KovHipHeadIdentity& who);
    // Who the report's head names.
    static KovHipHeadIdentity HeadIdentity(const KovDeviceIdentity& device, const KovUserIdentity& user);

    // ---- the report thread ------------------------------------------------------------
    // The thread's body: cycles until a quit event is set; -1 without a reporter.
    static unsigned long HipReportThread(KovHipReporter* reporter);
    // One report cycle; false when the thread quits.
    bool RunHipReportCycle();
    // The sent copy's HIP results into the live list.
    static void CopyHipResultsBack(CKovGatewayList& live, CKovGatewayList& copy, int type);

    // The sender the cycles use from now on (null: the list's own); it must
    // outlive the report thread.
    void SetListSender(KovHipListSender* sender) { m_sender = sender ? sender : &m_listSender; }

    // ---- the schedule ---------------------------------------------------------------
    // Records the time of the last HIP check ("LastHipSendTime").
    void SetLastHipSendTime(int64_t seconds);
    // After a tunnel came back: a long outage or a load-balanced gateway
    // sends the report again at once when the collector's schedule asks.
    bool HipAfterTunnelRestored(bool loadBalanced, uint64_t downtimeMs);

    // The internal network's report parameters of the last cycle (under the
    // request lock).
    struct InternalHipParams {
        CString ipv4;
        CString ipv6;
        int serial = 0;
        int maxDelayMs = 0;
        CString digest;
        CString head;
        CString report;
    };
    InternalHipParams m_internalHip;

private:
    IKovHostInformationHost& m_host;
    KovServiceSignals& m_signals;
    KovDiscoveryTrigger& m_discovery;
    const KovServiceMode& m_mode;
    KovHostInformation& m_threads;
    const KovDeviceIdentity& m_device;
    const KovUserIdentity& m_user;
    IKovAgentNotifier& m_agent;
    KovHipListSender m_listSender;
    KovHipListSender* m_sender = &m_listSender;
};
