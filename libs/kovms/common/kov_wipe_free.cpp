/*
 * Wipes before the delete, while the memory is still owned; the pointer set to null makes a second
 * call harmless.
 */
#include "kov_wipe_free.h"

#include "kov_util.h"

void WipeAndFreeString(char** holder) {
    if (!holder || !*holder)
        return;
    kov_wipe_string(*holder);
    delete[] *holder;
    *holder = nullptr;
}
