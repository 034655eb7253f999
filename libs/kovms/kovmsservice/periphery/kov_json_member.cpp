/*
 * Sets members of a cJSON object so that a key is replaced rather than duplicated, and frees
 * whatever could not be attached. The typed setters create an item and pass it to kov_json_set,
 * which reports a failed creation as false.
 */
#include "periphery/kov_json_member.h"

#include <cjson/cJSON.h>

// Takes ownership of item on every path, so the caller must not free or use it after a false
// result. Deleting a null item does nothing.
bool kov_json_set(cJSON* object, const char* key, cJSON* item) {
    if (!object || !key || !item) {
        cJSON_Delete(item);
        return false;
    }
    bool done = cJSON_GetObjectItemCaseSensitive(object, key)
                    ? cJSON_ReplaceItemInObjectCaseSensitive(object, key, item) != 0
                    : cJSON_AddItemToObject(object, key, item) != 0;
    if (!done) {
        cJSON_Delete(item);
        return false;
    }
    return true;
}

bool kov_json_set_string(cJSON* object, const char* key, const char* text) {
    // A null text is stored as an empty string, so the member exists either way.
    return kov_json_set(object, key, cJSON_CreateString(text ? text : ""));
}

bool kov_json_set_number(cJSON* object, const char* key, double value) {
    return kov_json_set(object, key, cJSON_CreateNumber(value));
}

bool kov_json_set_bool(cJSON* object, const char* key, bool value) {
    return kov_json_set(object, key, cJSON_CreateBool(value ? 1 : 0));
}

// Finds the array or creates it. A member of another type is left untouched and gives null; a
// returned array belongs to object and must not be freed by the caller.
cJSON* kov_json_array(cJSON* object, const char* key) {
    if (!object || !key)
        return nullptr;
    cJSON* member = cJSON_GetObjectItemCaseSensitive(object, key);
    if (member)
        return cJSON_IsArray(member) ? member : nullptr;
    cJSON* array = cJSON_CreateArray();
    if (!array || !cJSON_AddItemToObject(object, key, array)) {
        cJSON_Delete(array);
        return nullptr;
    }
    return array;
}
