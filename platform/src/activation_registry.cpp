/*
 * Keeps a table of activation factories by class name, guarded by one lock. Factories are handed
 * out as shared pointers, so one that a caller has found stays alive after it is replaced or
 * unregistered. Replaced and removed factories are moved out of the table and released after the
 * lock.
 */
#include "kovplatform/activation_registry.h"

#include "kovplatform/platform_error.h"

#include <algorithm>

namespace kovplatform {

void ActivationRegistry::register_factory(std::string_view class_name,
                                          std::shared_ptr<ActivationFactory> factory) {
    if (class_name.empty() || !factory)
        throw PlatformError(kErrorInvalidArg, "activation factory needs a class name and a factory");
    // Declared before the guard, so destroyed after it: a factory's destructor runs with the lock
    // free and may use the registry.
    std::shared_ptr<ActivationFactory> old;
    std::lock_guard guard(lock_);
    // A new name gets an empty slot, so old stays null; a known name has its factory replaced.
    auto& slot = factories_[std::string(class_name)];
    old = std::move(slot);
    slot = std::move(factory);
}

bool ActivationRegistry::unregister_factory(std::string_view class_name) {
    std::shared_ptr<ActivationFactory> old;
    std::lock_guard guard(lock_);
    auto it = factories_.find(std::string(class_name));
    if (it == factories_.end())
        return false;
    old = std::move(it->second);
    factories_.erase(it);
    return true;
}

std::shared_ptr<ActivationFactory> ActivationRegistry::find(std::string_view class_name) const {
    std::lock_guard guard(lock_);
    auto it = factories_.find(std::string(class_name));
    return it == factories_.end() ? nullptr : it->second;
}

std::vector<std::string> ActivationRegistry::class_names() const {
    std::vector<std::string> names;
    {
        std::lock_guard guard(lock_);
        for (const auto& [name, factory] : factories_)
            names.push_back(name);
    }
    // Sorted on the copy, after the lock is released.
    std::sort(names.begin(), names.end());
    return names;
}

ActivationRegistry& activation_registry() {
    static ActivationRegistry registry;
    return registry;
}

}  // namespace kovplatform
