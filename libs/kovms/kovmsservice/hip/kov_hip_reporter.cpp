// The HIP report thread's work and the pieces of the report it sends.
#include "hip/kov_hip_reporter.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "kov_network_kind.h"
#include "hip/CKovHipCollect.h"
#include "hip/kov_hip_state.h"
#include "hip/kov_host_information.h"
#include "CKovRegKey.h"
#include "kov_connect_cancel.h"
#include "kov_device_identity.h"
#include "kov_log.h"
#include "kov_md5.h"
#include "kov_server_msg.h"
#include "kov_user_identity.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"

namespace {

// Must match the line kov_hip_build_report writes, tabs and line end included, or the managed
// block finds no place.
constexpr char kHostInfoLine[] = "\t\t<entry name=\"host-info\">\n";
// The first three lines of a built report: 39 for the XML declaration, 13 for the root tag and 52
// for the generate-time line (16 + 19 + 17), line ends included. Encoding and digest both start
// here, so they must share this value.
constexpr size_t kPlainPrefix = 104;
// The first two lines, 39 + 13, which the head repeats before its own elements.
constexpr size_t kHeadPrefix = 52;
constexpr int kDefaultMaxDelay = 1800;
constexpr int kMaxMaxDelay = 3600;

int read_max_delay_seconds() {
    char text[256] = {};
    // -1 stands for "not set" and selects the default, also when the registry cannot be opened or
    // read. Text that is no number becomes 0 through atoi, which is a delay of 0 and not the
    // default.
    int value = -1;
    try {
        CKovRegKey qvs("KovQvS", 1);
        if (qvs.GetRegValue("Max_Hip_Report_Sending_Delay", text, sizeof text) == 0)
            value = atoi(text);
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot read Max_Hip_Report_Sending_Delay, error 0x%X: %s\n", error.code(), error.what());
    }
    KOV_DEBUG("Sending hip report delay max registry setting is %d seconds\n", value);
    if (value == -1) {
        KOV_DEBUG("Set max sending hip report delay to default %d seconds\n", kDefaultMaxDelay);
        return kDefaultMaxDelay;
    }
    // A setting of 7200 gives 3600, while 600 is returned as it is.
    if (value > kMaxMaxDelay) {
        KOV_DEBUG("Registry setting of max sending hip report delay exceeds 1 hour. Set max delay to 1 hour\n");
        return kMaxMaxDelay;
    }
    return value;
}

}  // namespace

int KovHipListSender::SendExternal(CKovGatewayList& list, const char* digest, const char* ipv4, const char* ipv6,
                                   const char* head, const char* report, int serial) {
    return list.HipSendExternal(digest, ipv4, ipv6, head, report, serial);
}

int KovHipListSender::SendInternal(CKovGatewayList& list, const char* digest, const char* ipv4, const char* ipv6,
                                   const char* head, const char* report, int serial, int maxDelayMs) {
    return list.HipSendInternal(digest, ipv4, ipv6, head, report, serial, maxDelayMs);
}

int KovHipReporter::GetHipMaxSendingDelaySeconds() {
    return read_max_delay_seconds();
}

CString KovHipReporter::InsertManagedBlock(const CString& report, int managedStatus, const char* serialNumber) {
    std::string text = report.c_str();
    // Searches the plain text, so this has to run before EncodeHipReport; the line lies past the
    // plain prefix and would no longer match once encoded.
    size_t at = text.find(kHostInfoLine);
    if (at == std::string::npos) {
        KOV_ERROR("Failed to find this string in HIP report: %s\n", kHostInfoLine);
        return report;
    }
    CString block;
    // Status 1 gives "yes", 2 gives "no" and anything else, such as the initial 0, gives
    // "unknown". A null serial number leaves an empty element.
    block.Format("\t\t\t<managed>%s</managed>\n\t\t\t<serial-number>%s</serial-number>\n",
                 managedStatus == 1 ? "yes" : managedStatus == 2 ? "no" : "unknown", serialNumber ? serialNumber : "");
    // The position is just past the entry's line end, so both elements become the first children
    // of host-info and the rest moves down.
    text.insert(at + sizeof kHostInfoLine - 1, block.c_str());
    return CString(text.c_str());
}

CString KovHipReporter::EncodeHipReport(const CString& report) {
    std::string text = report.c_str();
    // With nothing past the prefix there is nothing to encode, and the report goes back unchanged.
    if (text.size() <= kPlainPrefix)
        return report;
    std::string rest = text.substr(kPlainPrefix);
    // The prefix stays readable because BuildHipReportHead copies its first 52 characters from the
    // encoded report.
    std::string result = text.substr(0, kPlainPrefix) + kov_url_encoded(rest.c_str());
    KOV_DEBUG("v4 hip report is encoded\n");
    return CString(result.c_str());
}

CString KovHipReporter::HipReportDigest(const CString& encoded) {
    const char* text = encoded.c_str();
    size_t length = static_cast<size_t>(encoded.GetLength());
    // Skips the plain prefix, so the generation time does not affect the digest: two reports that
    // differ only in that line hash the same. A text no longer than the prefix hashes as empty
    // input.
    size_t from = length > kPlainPrefix ? kPlainPrefix : length;
    kov_md5_ctx context;
    kov_md5_init(&context);
    kov_md5_update(&context, text + from, length - from);
    unsigned char digest[KOV_MD5_DIGEST_SIZE];
    kov_md5_final(&context, digest);
    std::string hex;
    for (unsigned char byte : digest) {
        char part[3];
        // No leading zero is written: the byte 0x0a adds "a" and 0x1f adds "1f", so the digest
        // text can be shorter than 32 characters.
        kov_snprintf(part, sizeof part, "%x", byte);
        hex += part;
    }
    return CString(hex.c_str());
}

// Gathers the names in one value so that BuildHipReportHead needs no access to the identity
// objects. The report cycle calls it under the request lock.
KovHipHeadIdentity KovHipReporter::HeadIdentity(const KovDeviceIdentity& device, const KovUserIdentity& user) {
    KovHipHeadIdentity who;
    who.userName = user.GetUserName();
    who.domainName = user.GetDomainName();
    who.computerName = device.GetComputerName();
    who.hostId = device.GetHostId().c_str();
    who.mobileId = device.GetMobileId().c_str();
    return who;
}

CString KovHipReporter::BuildHipReportHead(const CString& encoded, const char* digest,
                                          const KovHipHeadIdentity& who) {
    // Starts with the report's own first two lines; a shorter report is copied whole instead of
    // being read past its end.
    std::string head(encoded.c_str(), std::min<size_t>(kHeadPrefix, static_cast<size_t>(encoded.GetLength())));
    head += "\t<md5-sum>";
    head += digest ? digest : "";
    head += "</md5-sum>\n\t<user-name>";
    head += who.userName;
    head += "</user-name>\n\t<domain>";
    head += who.domainName;
    head += "</domain>\n\t<host-name>";
    head += who.computerName;
    head += "</host-name>\n";
    head += "\t<host-id>";
    head += who.hostId;
    head += "</host-id>\n";
    // The mobile id is the one element left out when empty; the others are written even without a
    // value.
    if (!who.mobileId.empty()) {
        head += "\t<mobile-id>";
        head += who.mobileId;
        head += "</mobile-id>\n";
    }
    // The head ends inside an open tag. No address is added here; the cycle hands the IPv4 and
    // IPv6 addresses to the sender as separate arguments.
    head += "\t<ip-address>";
    return CString(head.c_str());
}

unsigned long KovHipReporter::HipReportThread(KovHipReporter* self) {
    KOV_DEBUG("HipReportThread: HipReportThread starts up.\n");
    if (!self) {
        KOV_ERROR("HipReportThread: pParam is NULL.\n");
        KOV_DEBUG("HipReportThread: HipReportThread quits (pos 1).\n");
        return static_cast<unsigned long>(-1);
    }
    // Paired with LeaveWorker below. The missing-reporter case returns before this, so the calls
    // stay balanced.
    self->m_signals.EnterWorker();
    {
        // The stop's quit event ends this thread's exchanges with the gateways.
        KovThreadQuitEvent quit(self->m_threads.QuitEvent());
        // A cycle that fails or has nothing to send returns true and the thread starts over; false
        // comes from a quit event alone. The inner scope ends the quit registration before the
        // thread leaves as a worker.
        while (self->RunHipReportCycle()) {
        }
    }
    self->m_signals.LeaveWorker();
    KOV_DEBUG("HipReportThread: HipReportThread quits.\n");
    return 0;
}

// Waits for a request and for discovery, prepares the texts and a list copy under the request
// lock, sends without the lock, then takes it again to merge the results. The two locked parts are
// tied together by the discovery serial.
bool KovHipReporter::RunHipReportCycle() {
    // A report is sent only once one is asked for and discovery has found a network.
    KOV_DEBUG("HipReportThread: wait for HIP report ready event.\n");
    {
        // The result is the index in this array, so the order matters: 0 is the request, 1 and 2
        // are the two quit events. The ready event is auto-reset, so a successful wait uses the
        // request up.
        kovplatform::Event* events[] = {m_threads.ReportReadyEvent(), m_signals.QuitEvent(), m_threads.QuitEvent()};
        int result = m_signals.WaitAny(events, 3, kovplatform::kInfinite);
        if (result == 1 || result == 2) {
            KOV_DEBUG("HipReportThread: got exit event.\n");
            return false;
        }
        if (result != 0) {
            KOV_ERROR("HipReportThread: wait for HIP report ready event failed.\n");
            return true;
        }
        KOV_DEBUG("HipReportThread: got HIP report ready event.\n");
    }
    KOV_DEBUG("HipReportThread: wait for network discover ready event.\n");
    {
        // Same order as above, with the quit events at 1 and 2, so a stop also gets through while
        // no network has been found.
        kovplatform::Event* events[] = {m_discovery.ReadyEvent(), m_signals.QuitEvent(),
                                        m_threads.QuitEvent()};
        int result = m_signals.WaitAny(events, 3, kovplatform::kInfinite);
        if (result == 1 || result == 2) {
            KOV_DEBUG("HipReportThread: got exit event.\n");
            return false;
        }
        if (result != 0) {
            KOV_ERROR("HipReportThread: wait for network discover ready event failed.\n");
            return true;
        }
        KOV_DEBUG("HipReportThread: got network discover ready event.\n");
    }
    // The request was already taken by the first wait, so nothing is sent for it; the next cycle
    // waits for a new one.
    if (!m_mode.AgentEnabled()) {
        KOV_DEBUG("HipReportThread: agent is disabled.\n");
        return true;
    }

    // The report with its managed block, and how much longer its sends to
    // internal gateways are waited for ("Max_Hip_Report_Sending_Delay").
    CString report;
    if (CKovHipCollect* collector = m_threads.Collector())
        collector->GetHipReport(report);
    // Also reached when there is no collector, since report then keeps its initial empty value.
    if (report.IsEmpty()) {
        KOV_DEBUG("HipReportThread: hip report v4 is empty\n");
        kovplatform::Event* quits[] = {m_signals.QuitEvent(), m_threads.QuitEvent()};
        // A pause that a quit cuts short. Its result can be ignored, because the next cycle's
        // first wait checks the same quit events.
        m_signals.WaitAny(quits, 2, 1000);
        return true;
    }
    int managedStatus;
    {
        // The managed status is guarded by the request lock. It is held just for this read, so the
        // text work and the registry read below do not block others.
        CKovRequestLockGuard request(m_signals.RequestLock());
        managedStatus = m_host.SharedHipState().m_nManagedStatus;
    }
    report = InsertManagedBlock(report, managedStatus, m_device.GetSerialNumber().c_str());
    // Seconds to milliseconds: the default 1800 gives 1800000, and the upper bound of 3600 gives
    // 3600000, which fits an int.
    const int maxDelayMs = GetHipMaxSendingDelaySeconds() * 1000;

    // Everything the send needs is taken under the request lock, including a
    // copy of the gateway list, so the slow send holds no lock.
    m_threads.ReportReadyEvent()->reset();
    // Declared outside the locked block because the send uses these after the lock is released.
    CString encoded;
    CString digest;
    CString head;
    CString ipv4;
    CString ipv6;
    int serial = 0;
    int type;
    std::unique_ptr<CKovGatewayList> copyOwner;
    {
        CKovRequestLockGuard request(m_signals.RequestLock());
        // The order is fixed: the digest covers the encoded text, and the head contains the
        // digest.
        encoded = EncodeHipReport(report);
        digest = HipReportDigest(encoded);
        KOV_DEBUG("HIP report v4 md5 digest is %s\n", digest.c_str());
        head = BuildHipReportHead(encoded, digest.c_str(), HeadIdentity(m_device, m_user));
        ipv4 = m_host.HipPreferredIPv4();
        ipv6 = m_host.HipPreferredIPv6();
        type = m_host.HipNetworkType();
        KOV_DEBUG("HipReportThread: network type is %s.\n",
                  type == KOV_NETWORK_INTERNAL   ? "internal network"
                  : type == KOV_NETWORK_EXTERNAL ? "external network"
                                                 : "unknown network");
        // Read in the same locked passage as the list copy, so the serial identifies the discovery
        // pass the copy belongs to.
        serial = m_discovery.Serial();
        copyOwner = m_host.CopyGatewayList();
        // A cycle on an external or unknown network leaves the values of the last internal cycle
        // in place.
        if (type == KOV_NETWORK_INTERNAL) {
            m_internalHip.ipv4 = ipv4;
            m_internalHip.ipv6 = ipv6;
            m_internalHip.serial = serial;
            m_internalHip.maxDelayMs = maxDelayMs;
            m_internalHip.digest = digest;
            m_internalHip.head = head;
            m_internalHip.report = encoded;
        }
    }

    CKovGatewayList& copy = *copyOwner;
    // Taken from the copy, since the live list may be replaced once the lock is released.
    bool bestIsManual = copy.m_pBestGateway && copy.m_pBestGateway->m_bManual;
    if (type == KOV_NETWORK_EXTERNAL) {
        m_sender->SendExternal(copy, digest.c_str(), ipv4.c_str(), ipv6.c_str(), head.c_str(), encoded.c_str(),
                               serial);
    } else if (type == KOV_NETWORK_INTERNAL) {
        // On an internal network a manual best gateway gets the report through the external sender
        // first, then the internal gateways get theirs. With an unknown network type neither
        // sender runs.
        if (bestIsManual)
            m_sender->SendExternal(copy, digest.c_str(), ipv4.c_str(), ipv6.c_str(), head.c_str(), encoded.c_str(),
                                   serial);
        m_sender->SendInternal(copy, digest.c_str(), ipv4.c_str(), ipv6.c_str(), head.c_str(), encoded.c_str(),
                               serial, maxDelayMs);
    }

    // The results go back to the live list only when no new discovery pass
    // replaced it meanwhile.
    {
        CKovRequestLockGuard request(m_signals.RequestLock());
        CKovGatewayList* live = m_host.LiveGatewayList();
        // An equal serial means the live list still comes from the pass that was copied, which the
        // pairing by index in CopyHipResultsBack relies on. If the serial went from 7 to 8 during
        // the send, the results are dropped.
        if (live && m_discovery.Serial() == serial)
            CopyHipResultsBack(*live, copy, type);
        else
            KOV_DEBUG("A new discovery started while the HIP report was sent; its results are dropped\n");
        // The client is told in either case, even when the results were dropped or nothing was
        // sent.
        m_agent.SendResponseToClient(0, KOV_SERVER_STATUS);
    }
    copy.Clear();
    return true;
}

// The caller holds the request lock and has compared the serial. Gateways are paired by position
// and not by name, so both lists must come from the same discovery pass.
void KovHipReporter::CopyHipResultsBack(CKovGatewayList& live, CKovGatewayList& copy, int type) {
    auto copy_back = [](CKovGateway* live, CKovGateway* sent) {
        if (!live || !sent)
            return;
        live->CopyHipStateFrom(*sent);
        // This changes the sent copy; the live gateway is touched only by CopyHipStateFrom.
        sent->SetAuthCookie(nullptr);
    };
    if (type == KOV_NETWORK_EXTERNAL) {
        // The smaller count keeps the index valid in both lists: with 3 live and 2 copied
        // gateways, entries 0 and 1 are updated.
        int count = std::min(live.GetExternalCount(), copy.GetExternalCount());
        for (int i = 0; i < count; ++i)
            copy_back(live.GetExternalGateway(i), copy.GetExternalGateway(i));
        // For an external best gateway only the time of the last send is carried over here, and it
        // becomes empty when the copy has no best gateway.
        if (live.m_pBestGateway)
            live.m_pBestGateway->m_strLastHipSentTime =
                copy.m_pBestGateway ? copy.m_pBestGateway->m_strLastHipSentTime : CString();
    } else if (type == KOV_NETWORK_INTERNAL) {
        // Matches the extra external send to a manual best gateway. If the copy has none, the null
        // check in copy_back skips it.
        if (live.m_pBestGateway && live.m_pBestGateway->m_bManual) {
            KOV_DEBUG("Copy back hip delay, notification, etc. for the tunnel gateway %s\n",
                      live.m_pBestGateway->GetHost());
            copy_back(live.m_pBestGateway, copy.m_pBestGateway);
        }
        int count = std::min(live.GetInternalCount(), copy.GetInternalCount());
        for (int i = 0; i < count; ++i)
            copy_back(live.GetInternalGateway(i), copy.GetInternalGateway(i));
    }
}

void KovHipReporter::SetLastHipSendTime(int64_t seconds) {
    // The shared value is set first, so it holds for this run even if the registry write below
    // fails, which is only logged.
    m_host.SharedHipState().m_hipSubmit.lastHipSendTime = seconds;
    try {
        CKovRegKey key("KovQvS", 1);
        key.SetRegValue("LastHipSendTime", std::to_string(seconds).c_str());
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot write the last HIP send time, error 0x%X: %s\n", error.code(), error.what());
    }
}

bool KovHipReporter::HipAfterTunnelRestored(bool loadBalanced, uint64_t downtimeMs) {
    constexpr uint64_t kTwoHoursMs = 7200000;
    CKovHipCollect* collector = m_threads.Collector();
    // Needs a collector whose schedule flag is set, and either load balancing or an outage longer
    // than 7200000 ms (2 x 60 x 60 x 1000). Exactly two hours is not enough; a load-balanced
    // gateway qualifies after any outage.
    if (!collector || !(loadBalanced || downtimeMs > kTwoHoursMs) || !collector->GetScheduleFlag())
        return false;
    KOV_DEBUG("Tunnel down time exceeds 2 hours. Set hip report ready event\n");
    // Cleared before the wake-up, so another restored tunnel does not ask again until the flag is
    // set anew.
    collector->SetScheduleFlag(false);
    m_threads.WakeReportThread();
    return true;
}
