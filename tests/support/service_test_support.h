#pragma once
// Helpers for tests of the service object and the control manager: a fresh
// state directory per test whose settings keep the service's probes on
// loopback, and settings written straight into their containers.
#include <string>

#include "tunnel/CControlManager.h"
#include "service/win10/CKovMSServiceWin10.h"
#include "kov_paths.h"
#include "kovplatform/settings_store.h"
#include "kovplatform/state_dir.h"
#include "scoped_state_dir.h"
#include "test_support.h"

namespace kovtest {

inline void put_setting(const char* container, const char* name, const std::string& value) {
    kovplatform::write_setting_string(container, name, value);
}

inline std::string get_setting(const char* container, const char* name) {
    std::string value;
    kovplatform::read_setting_string(container, name, value);
    return value;
}

// Points the captive-portal probes at loopback (nothing listens on port 80
// there), so that a service started by a test never probes its default
// public hosts.
inline void keep_probes_local() {
    for (const char* name : {"captive-portal-probe-host-1", "captive-portal-probe-host-2", "captive-portal-probe-host-3"})
        put_setting("Settings", name, "127.0.0.1");
}

// The same in the state directory of a program the test starts.
inline void keep_probes_local_in(const std::string& state_dir) {
    kovplatform::set_state_dir(state_dir);
    keep_probes_local();
    kovplatform::set_state_dir("");
}

// The state directory of a service test: fresh, with the probes on loopback.
class ServiceStateDir : public ScopedStateDir {
public:
    ServiceStateDir() { keep_probes_local(); }
};

// A service whose protected steps a test may run one by one.
class TestService : public CKovMSServiceWin10 {
public:
    using CKovMSService::CreatePseudoMacAddress;
    using CKovMSService::ReadInitSettings;
    using CKovMSService::m_portal;
    using CKovMSService::m_nRetryTimeout;
    using CKovMSService::m_gwList;
    using CKovMSService::m_nNetworkDiscoverSN;
    void SetOnDemand(bool on) { Mode().SetOnDemand(on); }
    void SetUserNames(const char* user, const char* preUser) {
        SetUserName(user);
        SetPreUsername(preUser);
    }
};

}  // namespace kovtest
