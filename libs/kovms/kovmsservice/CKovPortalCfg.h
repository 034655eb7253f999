#pragma once
// The portal's client configuration: flat attributes looked up by name and
// the structured parts the service reads (gateways, internal host
// detection). Parsing the portal's answer builds on these classes.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CKovCfgGateway.h"
#include "CString.h"

class CKovBasePortalCfg {
public:
    CKovBasePortalCfg() = default;
    virtual ~CKovBasePortalCfg() = default;
    CKovBasePortalCfg(const CKovBasePortalCfg&) = delete;
    CKovBasePortalCfg& operator=(const CKovBasePortalCfg&) = delete;

    // The attribute's text, or null ("Failed to find attribute" at level 6).
    const char* GetAttrValueInternal(const char* name) const;
    void SetAttrValue(const char* name, const char* value);
    // Overwrites the attribute's text in place (three-pass wipe), then
    // empties it; for attributes that carry secrets.
    void WipeAttrValue(const char* name);

protected:
    std::map<std::string, std::string> m_attributes;
};

class CKovPortalCfg : public CKovBasePortalCfg {
public:
    CKovPortalCfg() = default;
    ~CKovPortalCfg() override = default;

    int GetGatewayCount() const {
        return static_cast<int>(m_internalGateways.size() + m_externalGateways.size());
    }
    // Internal entries first, then external ones.
    const CKovCfgGateway* GetGatewayEntry(int i) const;

    std::vector<std::unique_ptr<CKovCfgGateway>> m_internalGateways;
    std::vector<std::unique_ptr<CKovCfgGateway>> m_externalGateways;

    // Internal host detection.
    CString m_strIhdIPv4;
    CString m_strIhdHost;
    CString m_strIhdIPv6;
    CString m_strIhdIPv6Host;
};
