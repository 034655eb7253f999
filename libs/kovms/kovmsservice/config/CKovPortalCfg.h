#pragma once
// The portal's client configuration parsed: flat attributes in a hash and
// the structured parts (gateways, HIP policy, certificates, VPN events,
// enforcer lists). An object is parsed once and then only read; the service
// hands it out as a shared snapshot (std::shared_ptr), so a reader keeps the
// texts it got for as long as it holds the snapshot, while a new
// configuration replaces the service's current one.
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/CKovCfgGateway.h"
#include "CKovClientCert.h"
#include "CKovPortalCfgVpnEvent.h"
#include "CKovRootCA.h"
#include "CString.h"
#include "kov_hash.h"
#include "kov_mem.h"

struct kov_obj;

inline constexpr size_t KOV_PORTAL_ADDRESS_SIZE = 4609;
inline constexpr int KOV_PORTAL_CFG_HASH_BUCKETS = 128;
inline constexpr int KOV_MAX_SUPPORTED_PORTAL_CONFIG_VERSION = 4100;

// A text printed from the configuration: zeroed before it is freed.
class CKovCfgXmlText {
public:
    CKovCfgXmlText() = default;
    ~CKovCfgXmlText() { Free(); }
    CKovCfgXmlText(const CKovCfgXmlText&) = delete;
    CKovCfgXmlText& operator=(const CKovCfgXmlText&) = delete;
    // Prints the element whole; 0 or -1.
    int Print(kov_mem_stats* stats, const kov_obj* element);
    void Free();
    const char* Get() const { return m_text; }

private:
    kov_mem_stats* m_stats = nullptr;
    char* m_text = nullptr;
    uint32_t m_length = 0;  // with the NUL
};

class CKovBasePortalCfg {
public:
    CKovBasePortalCfg();
    virtual ~CKovBasePortalCfg();
    CKovBasePortalCfg(const CKovBasePortalCfg&) = delete;
    CKovBasePortalCfg& operator=(const CKovBasePortalCfg&) = delete;

    // The memory statistics record and the attribute hash; 0 or -1.
    int Init();
    // 0 parsed, 1 no configuration for the user, 2 the same with the user
    // group loaded, -1 failure.
    int ParseConfig(const char* text, const char* regionCode);
    virtual int ParseConfigExtra(kov_obj* root, const char* regionCode) = 0;

    // The attribute's text, or null ("Failed to find attribute" at level 6).
    // It stays valid as long as the object lives.
    const char* GetAttrValueInternal(const char* name) const;
    // Inserts or replaces a parsed attribute (parsing only); 0 or -1.
    int AddCfgAttribute(const char* name, const char* value);
    // Overrides an attribute after parsing (the service reports its own
    // version after a reset). Texts handed out before stay valid.
    void SetAttrValue(const char* name, const char* value);

    // Saves the configuration text enciphered at path; for a cache file
    // ("KovPortalCfg_" in the name) the SHA-1 of the text is then stored as
    // a binary setting. 0 or -1.
    static int Serialize(const char* path, const char* text);
    // The settings container and value name of a cache file's digest; false
    // for a path without "KovPortalCfg_".
    static bool DigestValueOf(const char* path, std::string& container, std::string& name);

    // -1 when the last parse saw no "agent-config", else whether it had a
    // "portal-2fa" (the service's OTP-options flag).
    int GetOtpOptionsFound() const { return m_nOtpOptionsFound; }

protected:
    std::unique_ptr<kov_mem_stats> m_memStats;
    kov_hash* m_attributes = nullptr;
    int m_nOtpOptionsFound = -1;

private:
    void InsertChildren(const kov_obj* parent, const char* const* names, size_t count);

    mutable std::shared_mutex m_overrideLock;
    std::vector<std::pair<std::string, std::unique_ptr<std::string>>> m_overrides;
    std::vector<std::unique_ptr<std::string>> m_retiredOverrides;
};

class CKovPortalCfg : public CKovBasePortalCfg {
public:
    CKovPortalCfg();
    ~CKovPortalCfg() override;

    int ParseConfigExtra(kov_obj* root, const char* regionCode) override;
    void Clear();

    // The HIP policy ("hip-collection") written enciphered to "HipPolicy.dat".
    int SerializeHipPolicy() const;
    static bool IsPatchManagementExcluded(const kov_obj* hipCollection);
    CKovPortalCfgVpnEvent GetVpnEvent(const char* name) const;
    static bool ParseBoolean(const kov_obj* parent, const char* name, bool defaultValue);

    void AddMfaTrustedHost(const char* host);
    void AddEnforcerExceptionIp(const char* text);
    void AddEnforcerExceptionFqdn(const char* text);
    void AddEnforcerExceptionApp(const char* text);

    // Gateways: the configured counts, internal entries first, then external.
    int GetGatewayCount() const { return m_nIntGateways + m_nExtGateways; }
    const CKovCfgGateway* GetGatewayEntry(int i) const;
    int GetInternalGatewayCount() const { return m_nIntGateways; }
    int GetExternalGatewayCount() const { return m_nExtGateways; }
    const unsigned char* GetGatewayDigest() const { return m_gatewayDigest; }

    // Texts printed from the configuration (copies, so that a wipe cannot
    // pull them from under the caller).
    CString GetHipPolicyText() const;
    CString GetAgentUiText() const;
    CString GetAgentConfigText() const;
    // Overwrites the agent UI text (it may hold the disable passcode) once
    // it was handed to the agent.
    void WipeAgentUiText();

    void SetPortalAddress(const char* address);
    CString GetPortalAddress() const;
    void SetAutoProxyPac(const char* pac);
    CString GetAutoProxyPac() const;

    const CKovInternalHostDetection& GetInternalHostDetection() const { return m_internalHostDetection; }

    // ---- parsed members (read-only once parsed) ----
    CKovInternalHostDetection m_internalHostDetection;
    std::vector<std::unique_ptr<CKovCfgGateway>> m_internalGateways;  // count + spare DHCP entries
    std::vector<std::unique_ptr<CKovCfgGateway>> m_externalGateways;
    unsigned char m_gatewayDigest[16] = {};
    int m_nIntGateways = 0;
    int m_nIntArrayLen = 0;
    int m_nExtGateways = 0;
    uint32_t m_nCutoffTime = 20;
    std::vector<std::unique_ptr<CKovRootCA>> m_rootCAs;
    int m_nRootCAs = 0;
    CKovClientCert m_clientCert;
    CKovClientCert m_lmxClientCert;
    bool m_bLmxLog = false;
    bool m_bLmxCertAvailable = false;
    bool m_bLmxCertFromLmxElement = false;
    bool m_bRootCAPresent = false;
    std::vector<std::string> m_thirdPartyVpnClients;
    uint32_t m_nHipReportInterval = 3600000;  // ms
    int m_nHipMaxWaitTime = 30000;            // ms
    int m_bDpgcManualOnly = 0;
    int m_bDpgc = 0;
    int m_nCollectHipData = 1;  // 1 yes, 0 no, 2 present without text
    int m_bPatchManagementExcluded = 0;
    int m_bCanSavePassword = 1;
    CKovPortalCfgVpnEvent m_preVpnConnect;
    CKovPortalCfgVpnEvent m_postVpnConnect;
    CKovPortalCfgVpnEvent m_preVpnDisconnect;
    bool m_bIntSaveGatewayPassword = false;
    bool m_bIntUseSsoPasswordForGatewayAuth = false;
    bool m_bIntDifferentGatewayAuthPassword = false;
    bool m_bExtSaveGatewayPassword = false;
    bool m_bExtUseSsoPasswordForGatewayAuth = false;
    bool m_bExtDifferentGatewayAuthPassword = false;
    bool m_bExtManualDifferentGatewayAuthPassword = false;
    bool m_bDhcpOptionInUse = false;
    std::unique_ptr<std::vector<int>> m_pVecOptCodeList;
    std::unique_ptr<std::vector<CString>> m_pVecTrustedHostList;
    CString m_strEnforcerExceptionIp;
    CString m_strEnforcerExceptionFqdn;
    CString m_strEnforcerExceptionApp;

private:
    int ParseGateways(const kov_obj* root, const char* regionCode);
    // The external list; listTag becomes the list's element name, which
    // the internal list then uses too.
    int ParseExternalGateways(const kov_obj* section, bool v6Form, const char* regionCode, const char*& listTag);
    bool SetExternalGateway(CKovCfgGateway& gateway, kov_obj* entry, bool v6Form, const char* regionCode);
    int ParseInternalGateways(const kov_obj* section, bool v6Form, const char* listTag);
    int ParseHipCollection(kov_obj* root);
    int ParseAgentConfig(kov_obj* root);
    int ParseCertificates(const kov_obj* root);
    void ComputeGatewayDigest();

    CKovCfgXmlText m_hipPolicy;
    CKovCfgXmlText m_agentUi;
    CKovCfgXmlText m_agentConfig;

    mutable std::shared_mutex m_textLock;  // the agent UI wipe, the portal address, the PAC text
    char m_szPortalAddress[KOV_PORTAL_ADDRESS_SIZE] = {};
    CString m_strAutoProxyPac;
};

// The portal address contains only letters, digits and "$()+-.:[]^_".
bool kov_is_valid_portal_address(const char* address);
// "traffic-enforcement": "no" 0, "tcp-udp-with-tunnel-address-type" 1,
// "tcp-udp" 2, "all" 3, anything else 0.
int ParseTrafficEnforcement(const char* text);
