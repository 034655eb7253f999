#pragma once
// Setting members of a cJSON object the way the reports need: a member that
// exists is replaced in place (it keeps its position), a missing one is
// appended. Each takes ownership of nothing the caller keeps.
#include <cstdint>

struct cJSON;

// Sets the member to the item (owned by the object afterwards; freed when
// it cannot be added). false when the object is null or the item is null.
bool kov_json_set(cJSON* object, const char* key, cJSON* item);
bool kov_json_set_string(cJSON* object, const char* key, const char* text);
bool kov_json_set_number(cJSON* object, const char* key, double value);
bool kov_json_set_bool(cJSON* object, const char* key, bool value);

// The array member of the key, created (appended) when missing; null when
// the member is not an array or cannot be made.
cJSON* kov_json_array(cJSON* object, const char* key);
