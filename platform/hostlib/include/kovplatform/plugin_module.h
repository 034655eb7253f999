#pragma once
// The plug-in module loaded by name (dlopen) and its activation entry: the
// host activates its background task, the app its statics.
#include <memory>
#include <string>

#include "kovplatform/runtime_classes.h"

namespace kovplatform {

class PluginModule {
public:
    // Loads the module; throws PlatformError naming the path and the loader's
    // message when it cannot, or when the entry points are missing.
    explicit PluginModule(const std::string& path);
    // The module stays loaded for the life of the process: objects it made
    // may live until exit.
    ~PluginModule() = default;
    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

    // The factory of a runtime class; throws PlatformError when there is none.
    std::shared_ptr<ActivationFactory> factory(const std::string& class_name) const;
    void* symbol(const char* name) const;

    // libtirnel.so in the folder of the running program (the host or the app).
    static std::string default_path();

private:
    void* handle_ = nullptr;
    DllGetActivationFactoryFunction get_factory_ = nullptr;
};

}  // namespace kovplatform
