#pragma once
// The gateways of the current portal configuration, split into internal and
// external ones, with the gateway the tunnel runs to. Gateway selection and
// discovery build on this class.
#include <mutex>
#include <vector>

#include "CString.h"
#include "kov_network_kind.h"

class CKovMSService;
class CKovGateway;
class CKovPortalCfg;


class CKovGatewayList {
public:
    explicit CKovGatewayList(CKovMSService* service);
    virtual ~CKovGatewayList();
    CKovGatewayList(const CKovGatewayList&) = delete;
    CKovGatewayList& operator=(const CKovGatewayList&) = delete;

    // Frees both gateway arrays and resets the counts, the best gateway and
    // the user name.
    void Clear();
    // A new empty list of the same kind (the HIP report sends through one).
    virtual CKovGatewayList* NewEmptyList() const { return new CKovGatewayList(m_service); }
    // A deep copy of the source's gateways and counts.
    void CopyFrom(const CKovGatewayList& source);

    void SetNetworkType(int type);
    int GetNetworkType() const;

    // Takes the configuration's gateways; 0 when it has no external gateway.
    virtual int ParseCfg(CKovPortalCfg* cfg);
    // Re-reads the external gateways, keeping the connected one.
    int ReparseExtGatewayList(CKovPortalCfg* cfg);
    // Tries the internal gateways; non-zero on success.
    virtual int DiscoverInternal();
    // Measures, chooses and connects an external gateway; non-zero on success.
    virtual int DiscoverExternal();

    // HIP report senders (digest, IPv4 and IPv6 texts, head, encoded
    // report, serial number[, maximum delay in ms]); 0 when sent.
    virtual int HipSendExternal(const char* digest, const char* ipv4, const char* ipv6, const char* head,
                                const char* report, int serial);
    virtual int HipSendInternal(const char* digest, const char* ipv4, const char* ipv6, const char* head,
                                const char* report, int serial, int maxDelayMs);
    // Sends the "Agent Disable" message to the gateways; true when every
    // gateway took it.
    virtual bool SendMessageToGateways(const char* timestamp, const char* reason);

    bool IsAllExternalManualOnly() const;
    bool HasInvalidUserCredential() const;

    // The external gateway whose host or address is the text, or null.
    CKovGateway* GetExternalGatewayItemByIP(const char* gateway) const;
    // Tells the gateways the user name after a tunnel rename.
    virtual void UpdateUsernameToGateway() {}
    // Appends the gateway-list document (the gateways' status for the
    // agent) to text; nothing in the cases where the agent gets none. 0.
    virtual int AddGatewayStatus(CString& text);

    // Disconnects the connected gateway (under the service's request lock).
    virtual void Disconnect(int logoutOrByUser, const char* reason);
    // Logs out every logged-in gateway and forgets the best gateway.
    virtual void LogoutGateways(const char* reason);

    int GetInternalCount() const { return static_cast<int>(m_internal.size()); }
    int GetExternalCount() const { return static_cast<int>(m_external.size()); }
    CKovGateway* GetInternalGateway(int i) const { return m_internal.at(i); }
    CKovGateway* GetExternalGateway(int i) const { return m_external.at(i); }

    // Tests and the later gateway code add gateways through these; the list
    // owns what it is given.
    void AddInternalGateway(CKovGateway* gateway) { m_internal.push_back(gateway); }
    void AddExternalGateway(CKovGateway* gateway) { m_external.push_back(gateway); }

    CKovGateway* m_pBestGateway = nullptr;  // one of the list's gateways, or null
    bool m_bAllExternalManualOnly = false;
    CString m_strUserName;

protected:
    CKovMSService* m_service;
    std::vector<CKovGateway*> m_internal;
    std::vector<CKovGateway*> m_external;
    int m_nNetworkType = KOV_NETWORK_EXTERNAL;
    mutable std::recursive_mutex m_lock;
};
