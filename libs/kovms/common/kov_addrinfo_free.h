#pragma once
// Frees a resolver answer list: the deleter of a std::unique_ptr<addrinfo>.
#include <netdb.h>

struct AddrInfoFree {
    void operator()(addrinfo* answers) const { freeaddrinfo(answers); }
};
