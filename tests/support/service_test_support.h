#pragma once
// Helpers for tests of the service object and the control manager: a fresh
// state directory per test (the local folder is forgotten so that the event
// log and the settings land there), and settings written straight into their
// containers.
#include <string>

#include "CControlManager.h"
#include "CKovMSServiceWin10.h"
#include "kov_paths.h"
#include "kovplatform/settings_store.h"
#include "kovplatform/state_dir.h"
#include "test_support.h"

namespace kovtest {

class ServiceStateDir {
public:
    ServiceStateDir() {
        kovplatform::set_state_dir(dir_.path());
        kov_reset_local_folder_path();
    }
    ~ServiceStateDir() {
        kovplatform::set_state_dir("");
        kov_reset_local_folder_path();
    }
    ServiceStateDir(const ServiceStateDir&) = delete;
    ServiceStateDir& operator=(const ServiceStateDir&) = delete;

    const std::string& path() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    TempDir dir_;
};

inline void put_setting(const char* container, const char* name, const std::string& value) {
    kovplatform::write_setting_string(container, name, value);
}

inline std::string get_setting(const char* container, const char* name) {
    std::string value;
    kovplatform::read_setting_string(container, name, value);
    return value;
}

// A service whose protected steps a test may run one by one.
class TestService : public CKovMSServiceWin10 {
public:
    using CKovMSService::CreatePseudoMacAddress;
    using CKovMSService::ReadInitSettings;
    using CKovMSService::m_portalCfg;
    using CKovMSService::m_nRetryTimeout;
    using CKovMSService::m_gwList;
    using CKovMSService::m_nNetworkDiscoverSN;
    void SetOnDemand(bool on) { m_bOnDemand = on; }
    void SetUserNames(const char* user, const char* preUser) {
        SetUserName(user);
        SetPreUsername(preUser);
    }
};

}  // namespace kovtest
