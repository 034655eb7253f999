// Makes the test PKI once for a whole ctest run (the kov_pki fixture): the
// test programs copy it from the folder given here instead of each making
// its own keys and certificates.
#include <cstdio>
#include <exception>

#include "tls_peer.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    try {
        kovtest::TestPki::write_cache(argv[1]);
    } catch (const std::exception& e) {
        fprintf(stderr, "making the test PKI failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
