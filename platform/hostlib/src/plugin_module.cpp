/*
 * Loads a plug-in library, insists on its two entry points and asks it for activation factories by
 * class name. The constructor must succeed before factory() or symbol() can be used; failures in
 * it and in factory() become PlatformError.
 */
#include "kovplatform/plugin_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "kovplatform/platform_error.h"

namespace kovplatform {

PluginModule::PluginModule(const std::string& path) {
    // RTLD_NOW makes unresolved functions fail here instead of at a later call.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* message = dlerror();
        throw PlatformError(kErrorNotFound,
                            "cannot load " + path + ": " + (message ? message : "unknown error"));
    }
    get_factory_ = reinterpret_cast<DllGetActivationFactoryFunction>(
        dlsym(handle_, "DllGetActivationFactory"));
    if (!get_factory_ || !dlsym(handle_, "DllCanUnloadNow"))
        throw PlatformError(kErrorNotFound, path + " has no activation entry");
}

std::shared_ptr<ActivationFactory> PluginModule::factory(const std::string& class_name) const {
    std::shared_ptr<ActivationFactory> factory;
    uint32_t result = get_factory_(class_name.c_str(), &factory);
    // Success without a factory is an error too, reported as kErrorFail.
    if (result != 0 || !factory) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%X", result);
        throw PlatformError(result ? result : kErrorFail,
                            "cannot activate " + class_name + " (error " + code + ")");
    }
    return factory;
}

void* PluginModule::symbol(const char* name) const {
    // Null when the library has no such symbol.
    return dlsym(handle_, name);
}

std::string PluginModule::default_path() {
    std::vector<char> buffer(4096);
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0)
        return "libtirnel.so";
    // readlink adds no terminating zero, so the length bounds the text: /opt/app/bin/tool leads to
    // /opt/app/bin/libtirnel.so.
    std::string program(buffer.data(), static_cast<size_t>(length));
    size_t slash = program.rfind('/');
    return (slash == std::string::npos ? std::string(".") : program.substr(0, slash)) + "/libtirnel.so";
}

}  // namespace kovplatform
