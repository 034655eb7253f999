#pragma once
// The device the client speaks for, as the portal, the gateways, the HIP
// report and the troubleshooting record name it: the client's version and
// product, the host id, the serial number, the OS, the computer name, the
// physical address, the network interfaces, the HTTP user agent and the MDM
// facts of the last portal request. The service fills it; the parts read it.
//
// The texts set while the service starts (versions, OS, computer name, MAC,
// user agent) are read without a lock. The host id and the MDM facts change
// while other threads read them, so they are copied out under a lock.
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "COsInfo.h"
#include "CString.h"

// Sizes of the fixed text members.
inline constexpr size_t KOV_CLIENT_VERSION_SIZE = 256;
inline constexpr size_t KOV_COMPUTER_NAME_SIZE = 256;
inline constexpr size_t KOV_COMPUTER_NAME_ENCODED_SIZE = 768;

class KovDeviceIdentity {
public:
    // ---- set while the service starts ----
    char m_clientVersion[KOV_CLIENT_VERSION_SIZE] = {};
    CString m_strProductVersion;
    CString m_strProductCode;
    COsInfo m_osInfo;
    char m_computerName[KOV_COMPUTER_NAME_SIZE] = {};                   // escaped
    char m_computerNameEncoded[KOV_COMPUTER_NAME_ENCODED_SIZE] = {};  // URL-encoded
    CString m_strUserAgent;
    CString m_strMac;
    unsigned char m_mac[6] = {};
    // Empty where the platform has none.
    CString m_strSerialNumber;
    CString m_strNsUpdateDomain;

    const char* GetClientVersion() const { return m_clientVersion; }
    CString GetProductVersion() const { return m_strProductVersion; }
    const char* GetOsVersion() const { return m_osInfo.m_strOsText.c_str(); }
    const char* GetComputerName() const { return m_computerNameEncoded; }
    const char* GetComputerNameEscaped() const { return m_computerName; }
    CString GetUserAgent() const { return m_strUserAgent; }
    CString GetMacText() const { return m_strMac; }
    const unsigned char* GetMacBytes() const { return m_mac; }
    CString GetSerialNumber() const { return m_strSerialNumber; }
    CString GetNsUpdateDomain() const { return m_strNsUpdateDomain; }

    // ---- the host id ----
    CString GetHostId() const {
        std::lock_guard lock(lock_);
        return hostId_;
    }
    void SetHostId(const CString& hostId) {
        std::lock_guard lock(lock_);
        hostId_ = hostId;
    }
    // Where the host id is read from (the platform's store); set once by the
    // service before any part runs.
    void SetHostIdSource(std::function<CString()> source) { hostIdSource_ = std::move(source); }
    // Reads the host id anew from its source, keeps it and returns it; keeps
    // the one it has when there is no source.
    CString RetrieveHostId() {
        if (!hostIdSource_)
            return GetHostId();
        CString hostId = hostIdSource_();
        SetHostId(hostId);
        return hostId;
    }

    // ---- the network interfaces ----
    // Where the platform's network-interface block is read from; set once by
    // the service before any part runs.
    void SetNetworkInterfacesSource(std::function<std::string()> source) {
        networkInterfacesSource_ = std::move(source);
    }
    // The block as the platform lists it now (empty when it has none).
    std::string GetNetworkInterfaces() const {
        return networkInterfacesSource_ ? networkInterfacesSource_() : std::string();
    }

    // ---- the MDM facts of the last portal request (empty when none came) ----
    CString GetMobileId() const {
        std::lock_guard lock(lock_);
        return mobileId_;
    }
    void SetMobileId(const char* mobileId) {
        std::lock_guard lock(lock_);
        mobileId_ = mobileId ? mobileId : "";
    }
    // "yes" or "no".
    CString GetJailBroken() const {
        std::lock_guard lock(lock_);
        return jailBroken_;
    }
    void SetJailBroken(const char* jailBroken) {
        std::lock_guard lock(lock_);
        jailBroken_ = jailBroken ? jailBroken : "";
    }

private:
    mutable std::mutex lock_;  // the host id and the MDM facts
    CString hostId_{"invalid-host-id"};
    std::function<CString()> hostIdSource_;
    std::function<std::string()> networkInterfacesSource_;
    CString mobileId_;
    CString jailBroken_;
};
