/*
 * Fetches the passphrase setting into the caller's buffer and turns the exceptions caught here
 * into -1, with the buffer left as an empty string.
 */
#include "kov_translate_setting.h"

#include <climits>
#include <new>

#include "CKovRegKey.h"
#include "kov_log.h"
#include "kovplatform/platform_error.h"

const char kov_translate_default_passphrase[] = "q7Vr#Lm2xKd9!TnW";

int kov_translate_read_passphrase_setting(char* out, size_t size) {
    // GetRegValue is given the size as an int, so a larger one is refused before the cast.
    if (!out || size == 0 || size > INT_MAX)
        return -1;
    out[0] = '\0';
    try {
        CKovRegKey key(KOV_TRANSLATE_SETTING_CONTAINER, 0);
        return key.GetRegValue(KOV_TRANSLATE_SETTING_NAME, out, static_cast<int>(size)) == 0 ? 1 : 0;
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot read setting %s, error 0x%X: %s.\n", KOV_TRANSLATE_SETTING_NAME, error.code(),
                  error.what());
    } catch (const std::bad_alloc&) {
        KOV_ERROR("Cannot read setting %s: out of memory.\n", KOV_TRANSLATE_SETTING_NAME);
    } catch (const char* what) {  // CString's allocation error
        KOV_ERROR("Cannot read setting %s: %s.\n", KOV_TRANSLATE_SETTING_NAME, what);
    }
    // Reached only after a caught exception; wipes the start of whatever was partly written.
    out[0] = '\0';
    return -1;
}
