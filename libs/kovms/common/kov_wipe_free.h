#pragma once
// Release of heap texts that held secrets.

// Wipes *holder (kov_wipe_string), frees it with delete[] (texts made by
// kov_strdup) and sets *holder to null. A null holder or text does nothing.
void WipeAndFreeString(char** holder);
