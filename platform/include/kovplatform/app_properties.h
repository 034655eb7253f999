#pragma once
// The application's process-wide property set: objects kept under text keys
// for the whole life of the process (the plug-in object lives under
// "Tirnel"). Safe to use from several threads.
#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kovplatform {

class AppProperties {
public:
    bool has_key(std::string_view key) const;
    // The value under the key; an empty std::any when there is none.
    std::any lookup(std::string_view key) const;
    // Stores the value; true when it replaced an earlier one.
    bool insert(std::string_view key, std::any value);
    bool remove(std::string_view key);
    size_t size() const;
    void clear();

    // The shared object of type T under the key, null when there is none or
    // it is of another type.
    template <typename T>
    std::shared_ptr<T> lookup_object(std::string_view key) const {
        std::any value = lookup(key);
        if (auto* object = std::any_cast<std::shared_ptr<T>>(&value))
            return *object;
        return nullptr;
    }

private:
    mutable std::mutex lock_;
    std::unordered_map<std::string, std::any> values_;
};

// The process's one property set.
AppProperties& app_properties();

}  // namespace kovplatform
