#pragma once
// Where the passphrase of the protected-data cipher comes from.
#include <cstddef>

// The built-in passphrase (16 characters): the default of the setting.
extern const char kov_translate_default_passphrase[];

// Container and value name of the setting.
inline constexpr const char* KOV_TRANSLATE_SETTING_CONTAINER = "KovQvS";
inline constexpr const char* KOV_TRANSLATE_SETTING_NAME = "TranslatePassphrase";

// Reads the setting into out (at most size - 1 bytes and a NUL); false when
// it is absent or cannot be read.
bool kov_translate_read_passphrase_setting(char* out, size_t size);
