#pragma once
// Activation of runtime classes by name: a component registers a factory
// for each class it offers ("Tirnel.TirnelImpl", "Tirnel.VpnBackgroundTask")
// and its activation entry looks them up. Safe to use from several threads.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kovplatform {

// Makes objects of one runtime class; a class with statics offers them on
// its factory (a subclass the caller knows).
class ActivationFactory {
public:
    virtual ~ActivationFactory() = default;
    // A new object of the class; throws PlatformError when the class cannot
    // be activated (for example a class with statics only).
    virtual std::shared_ptr<void> activate_instance() = 0;
};

class ActivationRegistry {
public:
    // Registers (or replaces) the factory of a class; an empty name or a null
    // factory is refused (PlatformError).
    void register_factory(std::string_view class_name, std::shared_ptr<ActivationFactory> factory);
    bool unregister_factory(std::string_view class_name);
    // The factory, null when the class is not registered.
    std::shared_ptr<ActivationFactory> find(std::string_view class_name) const;
    std::vector<std::string> class_names() const;

private:
    mutable std::mutex lock_;
    std::unordered_map<std::string, std::shared_ptr<ActivationFactory>> factories_;
};

// The process's one registry.
ActivationRegistry& activation_registry();

}  // namespace kovplatform
