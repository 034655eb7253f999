#pragma once
// The package's string resources: a compiled-in English table. "QvVersion"
// is the project's version. Unknown keys give an empty text.
#include <string>
#include <string_view>

namespace kovplatform {

std::string resource_string(std::string_view key);

// Whether the table has the key (an empty text is still a text).
bool has_resource_string(std::string_view key);

}  // namespace kovplatform
