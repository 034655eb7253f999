// The module's activation entry: the factories of "Tirnel.VpnBackgroundTask"
// and "Tirnel.TirnelImpl", registered in the platform's activation registry.
#include <memory>
#include <mutex>

#include "TirnelImpl.h"
#include "VpnBackgroundTask.h"
#include "kov_agent_state.h"
#include "kov_log.h"
#include "kovplatform/activation_registry.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/runtime_classes.h"

namespace {

// A process that runs no agent (the app) keeps the level the module loaded
// with, below that of the app's notices: it takes the level the agent would
// take from the settings, once. An agent's own level stays as it is.
void take_configured_debug_level() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!g_bAgentStarted.load() && !g_bAgentStopped.load())
            kov_debug_level.store(kov_agent_read_debug_level());
    });
}

class BackgroundTaskFactory final : public kovplatform::ActivationFactory {
public:
    std::shared_ptr<void> activate_instance() override {
        std::shared_ptr<kovplatform::BackgroundTask> task = std::make_shared<VpnBackgroundTask>();
        return task;
    }
};

class TirnelImplFactory final : public kovplatform::PlugInStaticsFactory {
public:
    // The plug-in object is made by the background task only.
    std::shared_ptr<void> activate_instance() override {
        throw kovplatform::PlatformError(kovplatform::kErrorNotSupported,
                                         "Tirnel.TirnelImpl offers statics only");
    }
    std::string load_localization_string(const std::string& key) override {
        return TirnelImpl::LoadLocalizationString(key);
    }
    int32_t rotate_log_file() override { return TirnelImpl::RotateLogFile(); }
    void log_message(const std::string& text) override {
        take_configured_debug_level();
        TirnelImpl::LogMessage(text);
    }
};

void register_factories() {
    static std::once_flag once;
    std::call_once(once, [] {
        kovplatform::ActivationRegistry& registry = kovplatform::activation_registry();
        registry.register_factory("Tirnel.VpnBackgroundTask", std::make_shared<BackgroundTaskFactory>());
        registry.register_factory("Tirnel.TirnelImpl", std::make_shared<TirnelImplFactory>());
    });
}

}  // namespace

#define KOV_EXPORT extern "C" __attribute__((visibility("default")))

KOV_EXPORT uint32_t DllGetActivationFactory(const char* class_name,
                                            std::shared_ptr<kovplatform::ActivationFactory>* factory) {
    if (!class_name || !factory)
        return kovplatform::kErrorInvalidArg;
    try {
        register_factories();
        *factory = kovplatform::activation_registry().find(class_name);
    } catch (const std::exception&) {
        factory->reset();
        return kovplatform::kErrorFail;
    }
    return *factory ? 0 : kovplatform::kErrorClassNotAvailable;
}

KOV_EXPORT uint32_t DllCanUnloadNow() {
    // The plug-in object lives until the process ends.
    return g_qvi.load() ? 1 : 0;
}
