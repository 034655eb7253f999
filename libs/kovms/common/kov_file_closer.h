#pragma once
// Closes a C stream: the deleter of a std::unique_ptr<FILE>.
#include <cstdio>

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
