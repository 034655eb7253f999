/*
 * A lock-guarded table of values of any type by key, with one instance shared by the process.
 * Look-ups return copies, while values leaving the table are moved out first and destroyed after
 * the lock is released.
 */
#include "kovplatform/app_properties.h"

namespace kovplatform {

bool AppProperties::has_key(std::string_view key) const {
    std::lock_guard guard(lock_);
    return values_.find(std::string(key)) != values_.end();
}

std::any AppProperties::lookup(std::string_view key) const {
    std::lock_guard guard(lock_);
    auto it = values_.find(std::string(key));
    // A missing key gives an empty any, as does a stored empty value; has_key tells the two apart.
    return it == values_.end() ? std::any() : it->second;
}

bool AppProperties::insert(std::string_view key, std::any value) {
    std::any old;  // released outside the lock
    std::lock_guard guard(lock_);
    auto [it, inserted] = values_.try_emplace(std::string(key));
    old = std::move(it->second);
    it->second = std::move(value);
    // True when the key already existed and its value was replaced, false when it was added.
    return !inserted;
}

bool AppProperties::remove(std::string_view key) {
    std::any old;
    std::lock_guard guard(lock_);
    auto it = values_.find(std::string(key));
    if (it == values_.end())
        return false;
    old = std::move(it->second);
    values_.erase(it);
    return true;
}

size_t AppProperties::size() const {
    std::lock_guard guard(lock_);
    return values_.size();
}

void AppProperties::clear() {
    std::unordered_map<std::string, std::any> old;
    std::lock_guard guard(lock_);
    // The swap empties the table at once; the old values are destroyed after the guard.
    old.swap(values_);
}

AppProperties& app_properties() {
    static AppProperties properties;
    return properties;
}

}  // namespace kovplatform
