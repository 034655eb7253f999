#pragma once
// The gateways of the current user: the internal gateways chosen for the
// network the device is in, the external gateways of the portal
// configuration, the gateway that carries the session and tunnel (the best
// gateway), a former best gateway whose logout did not finish (the old
// gateway), and the order in which the external gateways answered the last
// measurement.
//
// Locking: the operations rely on the service's request lock (taken first)
// and gateway lock. The list's own lock guards the arrays while they are
// rebuilt or copied, and the sorted order, which the measuring threads fill;
// it is never held across a request to a gateway.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CString.h"
#include "gateway/kov_route_source.h"
#include "kov_network_kind.h"
#include "kov_thread.h"

class IKovGatewayHost;
class CKovGateway;
class CKovGatewayList;
class CKovPortalCfg;
class CKovCfgGateway;

namespace kovplatform {
class Event;
}

// Longest user name the list keeps.
inline constexpr size_t KOV_GWLIST_USER_NAME_MAX = 4608;
// Most external gateways one discovery measures (one thread each).
inline constexpr int KOV_MAX_MEASURED_GATEWAYS = 64;

// The record of one measuring thread of the external discovery.
struct ExternalGateway {
    CKovGatewayList* list = nullptr;
    uint8_t preferred = 0;  // the gateway is the user's preferred gateway
    CKovGateway* gateway = nullptr;
    kovplatform::Event* start = nullptr;  // manual reset: all probes begin together
    kovplatform::Event* end = nullptr;    // auto reset: set by each successful measurement
    kovplatform::Event* stop = nullptr;   // manual reset: set when this thread ends
};

class CKovGatewayList {
public:
    explicit CKovGatewayList(IKovGatewayHost* service);
    virtual ~CKovGatewayList();
    CKovGatewayList(const CKovGatewayList&) = delete;
    CKovGatewayList& operator=(const CKovGatewayList&) = delete;

    // Frees both gateway arrays and the sorted order; counts 0, best and old
    // gateway null, network kind unknown, user name empty.
    void Clear();
    // A new empty list of the same kind (the HIP report sends through one).
    virtual CKovGatewayList* NewEmptyList() const { return new CKovGatewayList(m_service); }
    // A deep copy of the source (gateways with texts of their own, best and
    // old gateway and sorted order pointing at the copies), for a freshly
    // made list. The caller holds the service's request lock.
    void CopyFrom(const CKovGatewayList& source);

    void SetNetworkType(int type);
    int GetNetworkType() const;

    // Builds both arrays from the configuration; 0, or -1 (no configuration).
    virtual int ParseCfg(CKovPortalCfg* cfg);
    // Rebuilds the external array from a new configuration while a tunnel
    // runs, handing the best gateway's session to its new entry; 0 or -1.
    int ReparseExtGatewayList(CKovPortalCfg* cfg);
    // Recomputes the external gateways' priorities for the portal's current
    // region code (the configuration itself is left as it is: other threads
    // read it).
    void ReparsePriority(CKovPortalCfg* cfg);
    // Chooses the internal gateways of the configuration that serve the
    // device's source address toward the internal host detection address
    // (and those named by DHCP options where the client reads them); -1
    // after an allocation failure, else 0.
    virtual int SelectInternalGateways(CKovPortalCfg* cfg);
    // Logs in to every internal gateway, in passes: the gateways that failed
    // are tried again, up to "max-internal-gateway-connection-attempts" more
    // passes; a tunnel only to a gateway whose login asks for one. 1 when
    // there is no internal gateway or at least one logged in, else 0.
    virtual int DiscoverInternal();
    // Measures, chooses and connects an external gateway; non-zero on success.
    virtual int DiscoverExternal();
    // The external gateway to connect by measured time and priority: the
    // index into the external gateways, or -1 when none can be chosen.
    int PickGatewayBaseOnWeight();
    // Body of one measuring thread (record: an ExternalGateway that
    // outlives the thread): waits for the start event, probes the gateway,
    // appends it to the measured order when it answered and has a route;
    // sets the end event after a successful measurement and the stop event
    // when done. 0.
    static unsigned long ProcessExternalGatewayThread(void* record);

    // HIP report senders (digest, IPv4 and IPv6 texts, head, encoded
    // report, serial number[, maximum delay in ms]); 0 when sent. Defined
    // with host information (hip/), which links above this folder: nothing
    // here calls them.
    int HipSendExternal(const char* digest, const char* ipv4, const char* ipv6, const char* head,
                        const char* report, int serial);
    int HipSendInternal(const char* digest, const char* ipv4, const char* ipv6, const char* head,
                        const char* report, int serial, int maxDelayMs);
    // Body of one internal gateway's HIP thread (record: its
    // HipReportToGateway); signals the record's done event. 0.
    static unsigned long SendHipReportToGatewayThread(void* record);
    // Sends the "Agent Disable" message to the gateways of the network;
    // false when the best gateway did not take it (or the network is unknown).
    virtual bool SendMessageToGateways(const char* timestamp, const char* reason);

    // No external gateway has a priority other than 0.
    bool IsAllExternalManualOnly() const;
    bool HasInvalidUserCredential() const;

    // The external gateway the agent names by description, host (with or
    // without its port) or IPv6 address; null when none.
    CKovGateway* GetExternalGatewayItemByIP(const char* gateway) const;
    // Tells the gateways the user name after a tunnel rename.
    virtual void UpdateUsernameToGateway();
    // Appends the gateway-list document (the gateways' status for the
    // agent) to text; nothing in the cases where the agent gets none. 0.
    virtual int AddGatewayStatus(CString& text);

    // Disconnects the best gateway (under the service's request lock); a
    // best gateway whose logout did not finish becomes the old gateway.
    virtual void Disconnect(int logoutOrByUser, const char* reason);
    // Logs out of the best gateway, the internal gateways and the old
    // gateway, and forgets the best and old gateway.
    virtual void LogoutGateways(const char* reason);

    int GetInternalCount() const { return static_cast<int>(m_internal.size()); }
    int GetExternalCount() const { return static_cast<int>(m_external.size()); }
    CKovGateway* GetInternalGateway(int i) const { return m_internal.at(i); }
    CKovGateway* GetExternalGateway(int i) const { return m_external.at(i); }

    // Tests and the discovery code add gateways through these; the list owns
    // what it is given.
    void AddInternalGateway(CKovGateway* gateway) { m_internal.push_back(gateway); }
    void AddExternalGateway(CKovGateway* gateway);

    // The measured order: a measuring thread appends the gateway that
    // answered (under the list lock); false when it is not an external
    // gateway of this list or the order is full.
    bool AppendSorted(CKovGateway* gateway);
    int GetSortedCount() const;
    CKovGateway* GetSortedGateway(int i) const;
    std::recursive_mutex& GetListLock() const { return m_lock; }

    // The gateway that holds the session (one of the list's), or null; it
    // has its best-gateway mark set.
    CKovGateway* m_pBestGateway = nullptr;
    // A former best gateway whose logout did not finish, or null.
    CKovGateway* m_pOldGateway = nullptr;
    bool m_bAllExternalManualOnly = false;
    // Discovery found that the user's password has an invalid format.
    bool m_bInvalidFormat = false;
    CString m_strUserName;
    // The local address toward a host (kov_local_address_toward: 16 bytes,
    // an IPv4 one in bytes 12 to 15); a test scripts it.
    std::function<bool(const char* host, unsigned char* address, int* length)> m_sourceAddressToward =
        kov_local_address_toward;

protected:
    // The host names that DHCP options deliver for the option codes (none
    // where the lease files cannot be read).
    virtual std::vector<std::string> ReadDhcpOptionGateways(const std::vector<int>& codes);
    // One internal pass over the indices of toTry (ended early when a
    // rediscovery is asked for); the gateways to retry go to retry.
    void RunInternalPass(const std::vector<int>& toTry, bool firstPass, std::vector<int>& retry, int& result);
    // Has the current HIP report go at once to a gateway that logged in on a
    // retry (the HIP report thread sends it).
    void SendHipToRetriedGateway(CKovGateway* gateway);
    // Tells the service that the internal network is usable while failed
    // gateways are still being retried.
    void SignalInternalReadyDuringRetry();
    // A rediscovery was asked for (the service logs the event and flag).
    bool RediscoveryPending() const;
    // Appends an internal gateway made from the entry (host resolved).
    bool AddInternalFromEntry(const CKovCfgGateway* entry);
    // Adds the gateways that DHCP options name (after the configured ones).
    void AddDhcpNamedGateways(CKovPortalCfg* cfg);
    // The external discovery with exactly one external gateway: connected
    // without a measurement; non-zero when a tunnel exists.
    int DiscoverSingleExternal();
    // The external discovery of two or more gateways: measure, pick, connect
    // (with fallback to the next pick); non-zero when a tunnel exists.
    int DiscoverSeveralExternal(uint32_t cutoffSeconds);
    // Measures the selectable external gateways, one thread each, and joins
    // every thread it started; false when the discovery ends without a
    // selection. preferred (out): the user's preferred gateway when one was
    // measured, else null.
    bool MeasureExternalGateways(CKovGateway*& preferred);
    // Picks, connects and falls back to the next pick; non-zero when a
    // tunnel exists.
    int ConnectMeasuredGateway(CKovGateway* preferred);
    // Before the next pick is tried: a gateway whose sign-in its prompt
    // ended (cancelled, or nothing could answer) is named with why, to the
    // agent, as a failed gateway.
    void TellSignInEnded(const CKovGateway& gateway);
    // The measured order in the log and, after a connection, the selection
    // summary in the event log.
    void ReportSelection(bool tunnelCreated);
    // A rediscovery is pending or the service's threads are quitting (logged).
    bool StopAfterPick() const;
    // The family the portal configuration prefers (the first choice of every
    // gateway; a gateway whose choice differs has tried that family).
    bool ServicePrefersIpv6() const;
    // The portal configuration's cutoff time in seconds (0: none).
    uint32_t CutoffSeconds() const;
    // Makes one external gateway per configuration entry (resolving the
    // host of each when resolveAll, else of the first only); false when the
    // configuration's entries cannot be read.
    bool BuildExternal(CKovPortalCfg* cfg, bool resolveAll, std::vector<CKovGateway*>& out, bool& allManualOnly);
    // The user name of the configuration (the service's user).
    void TakeUserName();
    // Forgets pointers into gateways that are about to go.
    void ForgetGateways(const std::vector<CKovGateway*>& going);

    IKovGatewayHost* m_service;
    std::vector<CKovGateway*> m_internal;
    std::vector<CKovGateway*> m_external;
    // Pointers into m_external in the order their measurement finished;
    // m_sorted.size() is the number in use.
    std::vector<CKovGateway*> m_sorted;
    int m_nNetworkType = KOV_NETWORK_EXTERNAL;
    // Raised each time the arrays are emptied: a discovery that left the
    // request lock (while waiting) sees that its gateways are gone.
    uint64_t m_nGeneration = 0;
    mutable std::recursive_mutex m_lock;

private:
    // The logins of a tunnel rename; false when the best gateway refused.
    bool RenameOnGateways();
    // Steps of the internal HIP sending (hip/).
    bool WaitHipThreads(const std::vector<kovplatform::Event*>& done, int timeoutMs);
    int FinishHipThreads(size_t started, const std::vector<std::unique_ptr<kovplatform::Event>>& events,
                         std::vector<kov_thread_handle>& threads, int maxDelayMs);
};

// A new copy (delete[]) of a request text whose "authcookie" value is
// replaced by as many '*'; null for a null text.
char* MaskAuthCookie(const char* text);
