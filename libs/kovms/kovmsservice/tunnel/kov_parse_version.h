#pragma once
// Version texts such as "6.1.5-12": up to four numbers split at "." and "-".

struct kov_version {
    int major;
    int minor;
    int patch;
    int build;
    int valid;
};

// Fills the record (numbers that are missing stay 0); 0 when the text
// yields a first number, else -1 with an invalid record.
int kov_parse_version(const char* text, kov_version* out);
