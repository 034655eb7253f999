#pragma once
// Where the passphrase of the protected-data cipher comes from: the setting
// "TranslatePassphrase" of the container "KovQvS", whose default is the
// built-in passphrase.
#include <cstddef>

// The built-in passphrase (16 characters): the default of the setting.
extern const char kov_translate_default_passphrase[];

inline constexpr const char* KOV_TRANSLATE_SETTING_CONTAINER = "KovQvS";
inline constexpr const char* KOV_TRANSLATE_SETTING_NAME = "TranslatePassphrase";

// Reads the setting into out (at most size - 1 bytes and a NUL): 1 when it
// was read, 0 when it is absent, -1 when the settings cannot be read.
int kov_translate_read_passphrase_setting(char* out, size_t size);
