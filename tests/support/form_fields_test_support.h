#pragma once
// Reading a form's fields in tests: their names in order, and one value.
#include <string>
#include <utility>
#include <vector>

namespace kovtest {

inline std::vector<std::string> field_names(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<std::string> out;
    for (const auto& field : fields)
        out.push_back(field.first);
    return out;
}

// The field's value, or "<absent>".
inline std::string field_value(const std::vector<std::pair<std::string, std::string>>& fields,
                               const std::string& name) {
    for (const auto& field : fields)
        if (field.first == name)
            return field.second;
    return "<absent>";
}

}  // namespace kovtest
