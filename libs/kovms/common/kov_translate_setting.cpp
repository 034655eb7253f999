#include "kov_translate_setting.h"

const char kov_translate_default_passphrase[] = "q7Vr#Lm2xKd9!TnW";

bool kov_translate_read_passphrase_setting(char* out, size_t size) {
    if (out && size)
        out[0] = '\0';
    return false;
}
