#pragma once
// Version texts such as "6.1.5-12": up to four numbers split at "." and "-".

struct kov_version {
    int major;
    int minor;
    int patch;
    int build;
    int valid;
};

// Fills the record from the first 127 characters of the text: the first
// four pieces between "." and "-" are read as decimal numbers the way atoi
// reads them (leading digits only, 0 without any; out-of-range values are
// clamped), pieces beyond the fourth are ignored and numbers that are
// missing stay 0. 0 when the text yields at least one piece, else -1 with an
// invalid record.
int kov_parse_version(const char* text, kov_version* out);

// Compares major, minor, patch and build in that order: -1, 0 or 1.
int kov_compare_versions(const kov_version& a, const kov_version& b);
