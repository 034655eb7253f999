#pragma once
// What a plug-in module offers the host and the app through its activation
// entry: the background task that takes a VPN channel event, and the
// statics of the plug-in class.
//
// The module exports, with C linkage:
//   uint32_t DllGetActivationFactory(const char* class_name,
//                                    std::shared_ptr<ActivationFactory>* factory);
//       0 with the factory of the runtime class, else kErrorClassNotAvailable
//       (unknown class) or kErrorInvalidArg (null argument).
//   uint32_t DllCanUnloadNow();   0 when no object of the module is alive, else 1.
#include <cstdint>
#include <memory>
#include <string>

#include "kovplatform/activation_registry.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/vpn_plugin.h"

namespace kovplatform {

inline constexpr uint32_t kErrorClassNotAvailable = 0x80040111u;

using DllGetActivationFactoryFunction = uint32_t (*)(const char* class_name,
                                                     std::shared_ptr<ActivationFactory>* factory);
using DllCanUnloadNowFunction = uint32_t (*)();

// Keeps the task's run alive until complete() (the host waits for it).
class BackgroundTaskDeferral {
public:
    virtual ~BackgroundTaskDeferral() = default;
    virtual void complete() = 0;
};

// The trigger details of a VPN channel event: the framework's side, which
// takes the plug-in and drives its calls for the event's channel.
class VpnChannelTrigger {
public:
    virtual ~VpnChannelTrigger() = default;
    virtual void process_event(const std::shared_ptr<VpnPlugIn>& plugin) = 0;
};

class BackgroundTaskInstance {
public:
    virtual ~BackgroundTaskInstance() = default;
    virtual std::shared_ptr<BackgroundTaskDeferral> get_deferral() = 0;
    virtual std::shared_ptr<VpnChannelTrigger> trigger_details() = 0;
};

// A background task ("Tirnel.VpnBackgroundTask" activates one).
class BackgroundTask {
public:
    virtual ~BackgroundTask() = default;
    virtual void run(BackgroundTaskInstance& instance) = 0;
};

// The channel's event processing: hands the plug-in to the trigger's
// channel. Throws PlatformError for a missing plug-in or trigger.
inline void process_vpn_event(const std::shared_ptr<VpnPlugIn>& plugin,
                              const std::shared_ptr<VpnChannelTrigger>& trigger) {
    if (!plugin || !trigger)
        throw PlatformError(kErrorInvalidArg, "a VPN event needs a plug-in and its trigger");
    trigger->process_event(plugin);
}

// The factory of "Tirnel.TirnelImpl": its statics, in their fixed order.
class PlugInStaticsFactory : public ActivationFactory {
public:
    virtual std::string load_localization_string(const std::string& key) = 0;
    virtual int32_t rotate_log_file() = 0;
    virtual void log_message(const std::string& text) = 0;
};

}  // namespace kovplatform
