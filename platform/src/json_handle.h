#pragma once
// An owning handle of a cJSON tree: the tree is deleted with its handle.
#include <cjson/cJSON.h>

#include <memory>

namespace kovplatform::detail {

struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using JsonHandle = std::unique_ptr<cJSON, JsonDeleter>;

}  // namespace kovplatform::detail
