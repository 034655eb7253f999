#pragma once
// One gateway entry of the portal configuration, and the internal host
// detection pair. Both are built while a configuration is parsed and only
// read afterwards (the gateway list may re-run GetPriorityBaseOnRegion on
// its own copy, and internal discovery fills spare internal entries).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CString.h"

inline constexpr uint32_t KOV_CFG_GATEWAY_MAX_REGIONS = 400;
inline constexpr size_t KOV_CFG_GATEWAY_REGION_NAME_MAX = 63;
inline constexpr int KOV_GATEWAY_PRIORITY_MANUAL_ONLY = 0;
inline constexpr int KOV_GATEWAY_PRIORITY_EXCLUDED = -2;
inline constexpr int KOV_GATEWAY_PRIORITY_NONE = 6;

class CKovCfgGateway {
public:
    CKovCfgGateway();
    ~CKovCfgGateway();
    CKovCfgGateway(const CKovCfgGateway&) = delete;
    CKovCfgGateway& operator=(const CKovCfgGateway&) = delete;

    // host and/or ipv6 (with or without brackets); 0, or -1 when both are
    // null.
    int SetData(const char* host, const char* description, int priority, bool internal, bool manual,
                const char* ipv6, bool ipv6ListForm);
    void AddRegionPriority(const char* region, int priority);
    // address: 16 bytes; an IPv6 address in network order, or for IPv4 the
    // address in network order in bytes 12 to 15.
    bool IsInSourceIpList(const unsigned char address[16], bool ipv4) const;
    // Sets and returns the priority for the device's region; may clear the
    // manual flag.
    int GetPriorityBaseOnRegion(const char* regionCode);

    // Texts: null when absent (the plain IPv6 form is "" when there is none).
    const char* GetHost() const { return m_pszHost.get(); }
    const char* GetDescription() const { return m_pszDescription.get(); }
    const char* GetIPv4Host() const { return m_pszIPv4Host.get(); }
    const char* GetIPv6() const { return m_pszIPv6 ? m_pszIPv6.get() : ""; }
    const char* GetIPv6Bracketed() const { return m_pszIPv6Bracketed.get(); }
    bool IsInternal() const { return m_bInternal; }
    bool IsIPv6ListForm() const { return m_bIPv6ListForm; }
    const char* GetRegionName(uint32_t i) const { return i < m_nRegions ? m_regionNames[i].c_str() : nullptr; }
    int GetRegionPriority(uint32_t i) const { return i < m_nRegions ? m_regionPriorities[i] : 0; }

    int m_iPriority = 1;
    bool bManual = false;
    uint32_t m_nRegions = 0;
    // Source address lists of internal gateways (null when they could not
    // be allocated).
    std::unique_ptr<std::vector<CString>> m_pVecIpV4List;
    std::unique_ptr<std::vector<CString>> m_pVecIpV6List;

private:
    bool MatchIpv4(const char* entry, uint32_t client) const;
    bool MatchIpv6(const char* entry, const unsigned char client[16]) const;

    std::unique_ptr<char[]> m_pszHost;
    std::unique_ptr<char[]> m_pszDescription;
    bool m_bInternal = true;
    std::vector<std::string> m_regionNames;
    std::vector<int> m_regionPriorities;
    std::unique_ptr<char[]> m_pszIPv4Host;
    std::unique_ptr<char[]> m_pszIPv6;
    std::unique_ptr<char[]> m_pszIPv6Bracketed;
    bool m_bIPv6ListForm = false;
};

class CKovInternalHostDetection {
public:
    // 0, or -1 when neither the IPv4 pair nor the IPv6 pair is complete.
    int SetHostAndIP(const char* host, const char* ipAddress, const char* ipv6Host, const char* ipv6Address);

    const char* GetHost() const { return m_pszHost.get(); }
    const char* GetIpAddress() const { return m_pszIpAddress.get(); }
    const char* GetIpv6Host() const { return m_pszIpv6Host.get(); }
    const char* GetIpv6Address() const { return m_pszIpv6Address.get(); }
    void Clear();

private:
    std::unique_ptr<char[]> m_pszHost;
    std::unique_ptr<char[]> m_pszIpAddress;
    std::unique_ptr<char[]> m_pszIpv6Host;
    std::unique_ptr<char[]> m_pszIpv6Address;
};
