/*
 * Presents a named settings container as a registry-like key with text and binary values, each
 * call passing the container's name on to the settings store. Reads return 0 only for status Ok; a
 * damaged container is logged and otherwise looks like an unset value. The setters log platform
 * errors and lack of memory instead of letting them escape. SetRegBinary then returns -1, but
 * SetRegValue returns 0 even then, so its failures show only in the log.
 */
#include "CKovRegKey.h"

#include <new>
#include <string_view>

#include "kov_log.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/settings_store.h"

namespace {

using kovplatform::SettingStatus;
using kovplatform::SettingWrite;

// Turns a read status into the 0/-1 result, logging a broken container.
int read_result(SettingStatus status, const char* container, const char* name) {
    // Only damage is logged; any other status than Ok gives -1 quietly, so probing for an unset
    // value does not fill the log.
    if (status == SettingStatus::Broken)
        KOV_ERROR("Settings container %s is damaged, value %s reads as unset\n", container, name);
    return status == SettingStatus::Ok ? 0 : -1;
}

void log_write(SettingWrite outcome, const char* container) {
    // The new value was written in this case too, so SetRegBinary still returns 0 after it.
    if (outcome == SettingWrite::WrittenOverBroken)
        KOV_ERROR("Settings container %s was damaged; a copy was kept (the notice names it) and it started anew\n",
                  container);
}

}  // namespace

// A null container becomes the empty name, and the flag has no effect.
CKovRegKey::CKovRegKey(const char* container, int /*flag*/)
    : m_strContainer(container ? container : "") {}

CKovRegKey::~CKovRegKey() = default;

int CKovRegKey::GetRegValue(const char* name, char* out, int size) {
    // size has to be positive because it is cast to size_t below, where -1 would become a huge
    // limit.
    if (!name || !out || size <= 0)
        return -1;
    std::string value;
    SettingStatus status = kovplatform::read_setting_string(m_strContainer.c_str(), name, value);
    if (read_result(status, m_strContainer.c_str(), name) != 0)
        return -1;
    kov_strlcpy(out, value.c_str(), static_cast<size_t>(size));
    return 0;
}

int CKovRegKey::SetRegValue(const char* name, const char* text) {
    if (!name) {
        KOV_ERROR("Cannot set value for key %s, error 0x%X: %s.\n", "(null)",
                  kovplatform::kErrorInvalidArg, "no value name");
        return 0;
    }
    try {
        // A null text is written as an empty string, not refused like a null name.
        log_write(kovplatform::write_setting_string(m_strContainer.c_str(), name, text ? text : ""),
                  m_strContainer.c_str());
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot set value for key %s, error 0x%X: %s.\n", name, error.code(), error.what());
    } catch (const std::bad_alloc&) {
        KOV_ERROR("Cannot set value for key %s, error 0x%X: %s.\n", name,
                  kovplatform::kErrorOutOfMemory, "out of memory");
    }
    return 0;
}

int CKovRegKey::GetRegBinary(const char* name, std::string& out) {
    if (!name)
        return -1;
    // Read into a local first, so out keeps its content when the read fails.
    std::string value;
    SettingStatus status = kovplatform::read_setting_binary(m_strContainer.c_str(), name, value);
    if (read_result(status, m_strContainer.c_str(), name) != 0)
        return -1;
    out = std::move(value);
    return 0;
}

int CKovRegKey::SetRegBinary(const char* name, const void* bytes, size_t length) {
    // Null bytes with length 0 are accepted and write an empty value; with a greater length there
    // would be nothing to read from.
    if (!name || (!bytes && length > 0)) {
        KOV_ERROR("Cannot set value for key %s, error 0x%X: %s.\n", name ? name : "(null)",
                  kovplatform::kErrorInvalidArg, "no value");
        return -1;
    }
    try {
        // The view carries its own length, so zero bytes inside the data do not end it.
        std::string_view view(static_cast<const char*>(bytes), bytes ? length : 0);
        log_write(kovplatform::write_setting_binary(m_strContainer.c_str(), name, view),
                  m_strContainer.c_str());
        return 0;
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot set value for key %s, error 0x%X: %s.\n", name, error.code(), error.what());
    } catch (const std::bad_alloc&) {
        KOV_ERROR("Cannot set value for key %s, error 0x%X: %s.\n", name,
                  kovplatform::kErrorOutOfMemory, "out of memory");
    }
    return -1;
}

std::string CKovRegKey::ReadText(const char* container, const char* name, size_t size) {
    if (size == 0)
        return std::string();
    std::string value(size, '\0');
    try {
        CKovRegKey key(container, 1);
        // A failed read gives the same empty string as a value that is empty; a caller who must
        // tell them apart needs GetRegValue.
        if (key.GetRegValue(name, value.data(), static_cast<int>(size)) != 0)
            return std::string();
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot read %s of %s, error 0x%X: %s\n", name, container, error.code(), error.what());
        return std::string();
    }
    // Built from c_str() to end at the first zero byte. With size 16 and "abc" stored, the result
    // has length 3, while value itself still has length 16.
    return std::string(value.c_str());
}
