#pragma once
// Which gateway the device uses: the gateway list in use, the gateway the
// user prefers (by name, how that came and by address), the gateway the
// agent chose by hand, the tunnel addresses the settings prefer, and the
// notes the gateways leave for the next discovery pass, and how the tunnel
// to the gateway is made. The service owns it
// and fills it; the portal run, the discovery, the gateways, the HIP report
// and the periphery read it and set their part.
#include <atomic>
#include <mutex>

#include "CString.h"

class CKovGatewayList;

class KovGatewayChoice {
public:
    // The gateway list in use (null before the service is set up). The
    // service makes and replaces it under its request lock; readers hold it.
    CKovGatewayList* List() const { return list_; }
    CKovGatewayList*& ListSlot() { return list_; }
    // A gateway logged on since the discovery pass began.
    bool AnyLoggedOn() const { return loggedOn_.load(); }
    void SetAnyLoggedOn(bool loggedOn) { loggedOn_.store(loggedOn); }
    // The internal gateway selection found no source address: the next
    // internal pass parses the list again.
    bool ListReparseWanted() const { return reparse_.load(); }
    void WantListReparse(bool reparse) { reparse_.store(reparse); }

    // The gateway the user prefers, by name.
    CString PreferredName() const;
    void SetPreferredName(const char* gateway);
    // How the preferred gateway came (1: chosen for one connect).
    int PreferredSource() const { return source_.load(); }
    void SetPreferredSource(int source) { source_.store(source); }
    // The preferred gateway's address, when the agent named one.
    CString PreferredAddress() const;
    void SetPreferredAddress(const char* address);

    // The gateway the agent chose while a discovery ran (null: none), and
    // taking it (false when there is none).
    void SetPendingManual(const char* gateway);
    bool TakePendingManual(CString& gateway);
    // 1 while the user connects to a gateway chosen by hand.
    int ManualState() const { return manualState_.load(); }
    void SetManualState(int state) { manualState_.store(state); }

    // The tunnel addresses the settings prefer (may be empty).
    CString PreferredTunnelIpv4() const;
    CString PreferredTunnelIpv6() const;
    void SetPreferredTunnelIpv4(const char* address);
    void SetPreferredTunnelIpv6(const char* address);

    // A gateway's login answer named another address than the one resolved:
    // true when that was noted already (one rediscovery is asked for).
    bool NoteAddressChanged() { return addressChanged_.exchange(true); }
    void ClearAddressChanged() { addressChanged_.store(false); }
    bool AddressChanged() const { return addressChanged_.load(); }

    // The tunnel runs over TLS instead of IPsec (the agent's or the portal's
    // choice).
    bool UseSslTunnel() const { return sslTunnel_.load(); }
    void SetUseSslTunnel(bool ssl) { sslTunnel_.store(ssl); }
    // The gateway chosen by hand asked for a challenge answer (cleared by
    // the next portal configuration).
    bool ManualChallengeNeeded() const { return manualChallenge_.load(); }
    void SetManualChallengeNeeded(bool needed) { manualChallenge_.store(needed); }
    // The gateway the user connects to by hand, as the replies name it.
    CString ManualGateway() const;
    void SetManualGateway(const char* gateway);
    // The agent's status replies list the gateways (the agent's disable
    // turns that off).
    bool ListedInStatus() const { return listedInStatus_.load(); }
    void SetListedInStatus(bool listed) { listedInStatus_.store(listed); }

private:
    CKovGatewayList* list_ = nullptr;
    std::atomic<bool> loggedOn_{false};
    std::atomic<bool> reparse_{false};
    std::atomic<int> source_{0};
    std::atomic<int> manualState_{0};
    std::atomic<bool> addressChanged_{false};
    std::atomic<bool> sslTunnel_{false};
    std::atomic<bool> manualChallenge_{false};
    mutable std::mutex textLock_;  // guards the texts below
    CString preferredName_;
    CString preferredAddress_;
    CString pendingManual_;
    bool manualPending_ = false;
    CString tunnelIpv4_;
    CString tunnelIpv6_;
    CString manualGateway_;
    std::atomic<bool> listedInStatus_{false};
};
